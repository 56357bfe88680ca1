#pragma once
/// The per-user application-settings store: one INI file per application,
/// ${XDG_CONFIG_HOME:-$HOME/.config}/<application>/settings.ini, with
/// [Section] headers and Key=value lines. The program only reads it.
#include "shared/Text.h"

/// Where the settings file of `application` lives (it may not exist).
Text SettingsFilePath(const Text& application);

/// The value stored for `key` in `section` of the settings of `application`,
/// or `defaultValue` when the file, the section or the key is missing.
/// Section and key names match in any letter case; the value comes as stored
/// (without the blanks around it). The file must be a regular file of at most
/// 1 MiB, of lines shorter than 256 KiB without NUL bytes. Raises Failure,
/// naming the file (and the line), when the file cannot be read or is not a
/// valid settings file.
Text GetSetting(const Text& application, const Text& section, const Text& key, const Text& defaultValue);
