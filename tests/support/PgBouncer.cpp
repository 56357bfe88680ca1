/*
 * Runs a PgBouncer process in front of a PgCluster for a test. The constructor writes its users
 * file and ini into its own temporary folder, forks and execs it, then polls until it answers,
 * setting available_ only then. The destructor stops it with SIGTERM, falling back to SIGKILL
 * after 30 s. When the program is absent, missing_ says so and no process is started.
 */
#include "tests/support/PgBouncer.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

namespace {

constexpr const char* kProgram = "/usr/sbin/pgbouncer";

// Any value outside the three enumerators also maps to "session".
const char* ModeName(PgBouncer::PoolMode mode) {
  switch (mode) {
    case PgBouncer::PoolMode::Session: return "session";
    case PgBouncer::PoolMode::Transaction: return "transaction";
    case PgBouncer::PoolMode::Statement: return "statement";
  }
  return "session";
}

}  // namespace

PgBouncer::PgBouncer(const PgCluster& cluster, PoolMode mode, int poolSize) {
  // Absence is not an error: available_ stays false, so REQUIRE_PGBOUNCER skips or, in CI, fails
  // the test.
  if (::access(kProgram, X_OK) != 0) {
    missing_ = "PgBouncer (" + std::string(kProgram) + ") is not installed: run scripts/install-deps.sh";
    return;
  }
  const std::string config = dir_ / "pgbouncer.ini";
  const std::string log = dir_ / "pgbouncer.log";
  // Every database of the cluster, as the client names it; the clients'
  // users are trusted as the cluster trusts them, but PgBouncer still wants
  // them listed.
  WriteFile(dir_ / "users.txt", "\"postgres\" \"\"\n");
  // "* =" routes every database name the client asks for to the cluster's socket folder on port
  // 5432, the port the cluster's socket is named for; the pooler listens on kPort in its own
  // folder.
  WriteFile(config, "[databases]\n* = host=" + cluster.SocketFolder() +
                        " port=5432\n"
                        "[pgbouncer]\n"
                        "unix_socket_dir = " +
                        SocketFolder() + "\nlisten_port = " + std::to_string(kPort) +
                        "\n"
                        "auth_type = trust\n"
                        "auth_file = " +
                        (dir_ / "users.txt") + "\npool_mode = " + ModeName(mode) +
                        "\n"
                        "default_pool_size = " +
                        std::to_string(poolSize) +
                        "\n"
                        "max_client_conn = 200\n"
                        "logfile = " +
                        log + "\n");
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("cannot fork");
  // In the child: drop to uid and gid 65534 when root, ask for SIGTERM when the parent dies, send
  // output to the log, exec. Statuses 126, 125 and 127 tell which step failed in the status the
  // parent reports.
  if (pid_ == 0) {
    // PgBouncer will not run as root.
    if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)) _exit(126);
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (out < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0) _exit(125);
    ::close(out);
    ::execl(kProgram, kProgram, config.c_str(), static_cast<char*>(nullptr));
    // Reached only if execl fails; _exit skips the atexit handlers and stdio buffers copied from
    // the parent.
    _exit(127);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The child's end is checked on each pass, so a PgBouncer that dies at start is reported with
  // its status at once rather than after 60 s.
  while (PQping(Uri().c_str()) != PQPING_OK) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("PgBouncer ended at its start (status " + std::to_string(status) + "); see " + log);
    }
    if (std::chrono::steady_clock::now() > deadline)
      throw std::runtime_error("PgBouncer did not take connections within 60 s; see " + log);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  available_ = true;
}

PgBouncer::~PgBouncer() {
  // Nothing to stop when PgBouncer was not installed.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);  // immediate shutdown
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Polls for up to 30 s; after that SIGKILL and a blocking wait, so the child is always reaped.
  while (::waitpid(pid_, &status, WNOHANG) != pid_) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string PgBouncer::Uri(const std::string& database, const std::string& user) const {
  return "postgresql:///" + database + "?host=" + SocketFolder() + "&port=" + std::to_string(kPort) + "&user=" + user;
}
