/*
 * Runs private PostgreSQL servers for tests. A primary comes from initdb, a standby from
 * pg_basebackup of a primary, each in its own temporary folder, and postgres is then started on a
 * Unix socket there and polled until it answers. Start forks every server program with its output
 * appended to server.log; RunTool waits for a tool to end and checks its status. server_ holds the
 * server's pid while it runs and -1 once it is reaped, which Restart requires and the destructor
 * relies on. PgSession wraps one libpq connection, and PgCluster's Exec and Rows open a new one
 * for each call.
 */
#include "tests/support/PgCluster.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace fs = std::filesystem;

namespace {

/// The newest installed server's programs, or empty.
fs::path ServerPrograms() {
  // Holds the bin folder of the best version so far, so its parent's name is the version compared:
  // with 15 and 16 both installed, 16/bin wins.
  fs::path best;
  // A missing /usr/lib/postgresql gives no entries, so an empty path is returned.
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator("/usr/lib/postgresql", ignored)) {
    const fs::path bin = entry.path() / "bin";
    if (fs::exists(bin / "initdb") && fs::exists(bin / "postgres")) {
      if (best.empty() ||
          std::stoi(entry.path().filename().string()) > std::stoi(best.parent_path().filename().string()))
        best = bin;
    }
  }
  return best;
}

/// Starts `argv` as the server's user (nobody when running as root); with
/// `dieWithParent` it gets SIGQUIT (the server's immediate stop) when the
/// test process dies.
pid_t Start(const std::vector<std::string>& argv, bool dieWithParent, const std::string& log) {
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("cannot fork");
  if (pid == 0) {
    // Distinct exit statuses (126 user switch, 125 log redirect, 127 exec) show in the status
    // RunTool and StartServer report.
    if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)) _exit(126);
    if (dieWithParent) prctl(PR_SET_PDEATHSIG, SIGQUIT);
    // What the server programs say goes to the log, out of the tests' output.
    const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (out < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0) _exit(125);
    close(out);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    // execv wants a null-terminated array of char*; it does not write through them, so the
    // const_cast leaves the strings intact.
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  return pid;
}

// Frees the result on every path and returns "" on success or the error text ("failed" when libpq
// gives none); each row is its values joined by '|', so (1, NULL, 'a') becomes "1|NULL|a".
std::string ResultRows(PGresult* result, std::vector<std::string>* rows) {
  const ExecStatusType status = PQresultStatus(result);
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    std::string message = PQresultErrorMessage(result);
    PQclear(result);
    return message.empty() ? "failed" : message;
  }
  for (int r = 0; rows && r < PQntuples(result); ++r) {
    std::string row;
    for (int c = 0; c < PQnfields(result); ++c) {
      if (c > 0) row += '|';
      row += PQgetisnull(result, r, c) ? "NULL" : PQgetvalue(result, r, c);
    }
    rows->push_back(row);
  }
  PQclear(result);
  return "";
}

}  // namespace

PgCluster::PgCluster() {
  const fs::path bin = ServerPrograms();
  if (bin.empty()) {
    missing_ =
        "the PostgreSQL server programs (initdb, postgres under /usr/lib/postgresql/<version>/bin) are not "
        "installed: run scripts/install-deps.sh";
    return;
  }
  bin_ = bin.string();
  // trust authentication lets every later connection and tool in over the socket without a
  // password.
  RunTool({(bin / "initdb").string(), "-D", Data(), "-U", "postgres", "--auth=trust", "-E", "UTF8", "--locale=C.UTF-8",
           "--no-sync", "--no-instructions"},
          "initdb");
  StartServer();
  available_ = true;
  // Runs in database postgres because twinsweep does not exist until this statement.
  Exec("CREATE DATABASE twinsweep", "postgres");
}

PgCluster::PgCluster(StandbyOf standby) {
  if (!standby.primary.Available()) throw std::runtime_error("no primary to make a standby of");
  // The standby uses the primary's server programs, so both run the same version.
  bin_ = standby.primary.bin_;
  // The backup streams the log it needs (-X stream), and -R leaves
  // standby.signal and the primary's address for the server to follow.
  RunTool({bin_ + "/pg_basebackup", "-D", Data(), "-R", "-X", "stream", "-c", "fast", "--no-sync", "-d",
           "host=" + standby.primary.SocketFolder() + " user=postgres"},
          "pg_basebackup");
  StartServer();
  available_ = true;
}

void PgCluster::RunTool(const std::vector<std::string>& argv, const std::string& what) const {
  const pid_t tool = Start(argv, true, Log());
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  // Polls every 20 ms; after 120 s the tool is killed and reaped before the throw.
  while (waitpid(tool, &status, WNOHANG) != tool) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(tool, SIGKILL);
      waitpid(tool, &status, 0);
      throw std::runtime_error(what + " did not end within 120 s in " + Data() + "; see " + Log());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // A tool ended by a signal fails here too, as WIFEXITED is false.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error(what + " failed in " + Data() + " (status " + std::to_string(status) + "); see " + Log());
}

void PgCluster::StartServer() {
  // An empty listen_addresses means no TCP socket; -k puts the socket in this cluster's folder, so
  // a primary and its standby, each on the default port, have sockets of the same name in
  // different folders.
  server_ = Start({bin_ + "/postgres", "-D", Data(), "-k", SocketFolder(), "-c", "listen_addresses=", "-c", "fsync=off",
                   "-c", "log_min_messages=fatal"},
                  true, Log());
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  // Pings database postgres, since twinsweep is created only after the first start.
  while (PQping(Uri("postgres").c_str()) != PQPING_OK) {
    if (waitpid(server_, &status, WNOHANG) == server_) {
      server_ = -1;
      throw std::runtime_error("the PostgreSQL server in " + Data() + " ended at its start; see " + Log());
    }
    if (std::chrono::steady_clock::now() > deadline)
      throw std::runtime_error("the PostgreSQL server in " + Data() + " did not start within 120 s");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

void PgCluster::StopImmediately() {
  if (server_ <= 0) return;
  RunTool({bin_ + "/pg_ctl", "stop", "-D", Data(), "-m", "immediate", "-w", "-t", "60"}, "pg_ctl stop");
  int status = 0;
  // pg_ctl cannot reap the server, which is this process's child, so the blocking wait does it
  // here.
  waitpid(server_, &status, 0);  // pg_ctl waited for it to end
  // Marks it stopped, so Restart may start it and the destructor leaves it alone.
  server_ = -1;
}

void PgCluster::Restart() {
  if (server_ > 0) throw std::runtime_error("the server in " + Data() + " is running");
  StartServer();
}

// The running server_ stays the same process; only its role changes.
void PgCluster::Promote() { RunTool({bin_ + "/pg_ctl", "promote", "-D", Data(), "-w", "-t", "120"}, "pg_ctl promote"); }

PgCluster::~PgCluster() {
  if (server_ <= 0) return;
  // A blocking wait follows, so the server is gone when the destructor returns.
  kill(server_, SIGQUIT);  // immediate stop: nothing here needs keeping
  int status = 0;
  waitpid(server_, &status, 0);
}

std::string PgCluster::Uri(const std::string& database, const std::string& user) const {
  // No port given, so libpq uses its default 5432, matching the server, which is started with
  // none.
  return "postgresql:///" + database + "?host=" + SocketFolder() + "&user=" + user;
}

void PgCluster::Exec(const std::string& sql, const std::string& database) const {
  // A new connection for each call: session settings and temporary tables do not carry over
  // between calls.
  PgSession session(Uri(database));
  session.Exec(sql);
}

std::vector<std::string> PgCluster::Rows(const std::string& sql, const std::string& database) const {
  PgSession session(Uri(database));
  return session.Rows(sql);
}

PgCluster& SharedCluster() {
  // Built on the first call and destroyed at program exit, which stops its server.
  static PgCluster cluster;
  return cluster;
}

PgSession::PgSession(const std::string& uri) : connection_(PQconnectdb(uri.c_str())) {
  if (PQstatus(connection_) != CONNECTION_OK) {
    const std::string message = PQerrorMessage(connection_);
    // The constructor throws, so the destructor will not run; the connection is finished here
    // instead.
    PQfinish(connection_);
    throw std::runtime_error("cannot connect to the test cluster: " + message);
  }
  // Hides server notices below warning; its result is freed unchecked.
  PQclear(PQexec(connection_, "SET client_min_messages = warning"));
}

PgSession::~PgSession() { PQfinish(connection_); }

// Runs through Rows, which throws on failure, and drops the rows.
void PgSession::Exec(const std::string& sql) { Rows(sql); }

std::vector<std::string> PgSession::Rows(const std::string& sql) {
  std::vector<std::string> rows;
  const std::string failed = ResultRows(PQexec(connection_, sql.c_str()), &rows);
  if (!failed.empty()) {
    std::string what = "test SQL failed: ";
    what += failed;
    what += " in: ";
    what += sql;
    throw std::runtime_error(what);
  }
  return rows;
}

std::set<std::string> RestoredIds(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::set<std::string> ids;
  for (std::string line; std::getline(in, line);) {
    // "INSERT INTO t (...) VALUES (" or "... OVERRIDING SYSTEM VALUE VALUES (".
    const size_t values = line.find(" VALUES (");
    // A prefix test on lines starting "INSERT INTO ": for "INSERT INTO t (id, x) VALUES (7, 'a');"
    // the text from past " VALUES (" (9 characters) to the next comma is "7"; the set drops
    // repeats.
    if (line.rfind("INSERT INTO ", 0) == 0 && values != std::string::npos)
      ids.insert(line.substr(values + 9, line.find(',', values) - values - 9));
  }
  return ids;
}
