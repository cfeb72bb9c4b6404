// Writing a file as a whole into a folder that others may write to as well (a shared recording
// folder, a run folder under a common log directory).
//
// The content goes to a new file that tempfile.mkstemp creates in the target's own folder: its name
// cannot be predicted and it is opened with O_CREAT | O_EXCL, so a link planted there under any name
// is never written through. That file then takes the target's place in one os.replace, which
// replaces a link found at the target rather than the file the link points to. A reader finds the
// old file or the new one, never a part, and a write that fails or is interrupted leaves the target
// as it was and no temporary file behind.
#pragma once

#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include "plixa_bridge/bridge.hpp"

namespace plixa::files {
namespace py = pybind11;

// The permission bits open() gives a new file: 0666 less the process umask. mkstemp makes its file
// private (0600), which would make a replaced file unreadable to the other users of a shared folder.
// The umask is read from /proc: os.umask can only read it by setting it, which a thread creating a
// file in the meantime would feel. Where it cannot be read, the file stays private.
inline int new_file_mode() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Umask:", 0) != 0) continue;
    try {
      return 0666 & ~static_cast<int>(std::stoul(line.substr(6), nullptr, 8));
    } catch (const std::exception&) {
      break;
    }
  }
  return 0600;
}

// Replaces the file `target` (a str or path-like naming a file in an existing folder) with what
// `write(file)` writes into an open file object: binary, or UTF-8 text when `text`. The new file gets
// the permission bits `mode` (by default new_file_mode()'s) and is synced to disk before it takes
// the target's place.
inline void replace_file(py::handle target, const std::function<void(py::handle)>& write, bool text = false,
                         std::optional<int> mode = std::nullopt) {
  py::object os = plixa::bridge::import("os");
  py::str path(os.attr("fspath")(target));
  py::object folder = os.attr("path").attr("dirname")(path);
  if (!py::bool_(folder)) folder = py::str(".");
  // the target's name leads the temporary's, so a leftover of a killed process says what it was for;
  // cut, so that the temporary's name stays within the file system's limit
  std::string base = py::str(os.attr("path").attr("basename")(path)).cast<std::string>().substr(0, 64);
  py::object mkstemp = plixa::bridge::import("tempfile", "mkstemp");
  py::tuple made = mkstemp(py::arg("dir") = folder, py::arg("prefix") = "." + base + ".", py::arg("suffix") = ".tmp");
  py::object temporary = made[1];
  try {
    py::object file;
    try {
      py::object open = plixa::bridge::import("builtins", "open");
      file = text ? open(made[0], "w", py::arg("encoding") = "utf-8") : open(made[0], "wb");
    } catch (...) {
      os.attr("close")(made[0]);
      throw;
    }
    try {
      write(file);
      file.attr("flush")();
      os.attr("fchmod")(file.attr("fileno")(), mode ? *mode : new_file_mode());
      os.attr("fsync")(file.attr("fileno")());
    } catch (...) {
      file.attr("close")();
      throw;
    }
    file.attr("close")();
    os.attr("replace")(temporary, path);
  } catch (...) {
    try {
      os.attr("unlink")(temporary);
    } catch (py::error_already_set&) {
      // the error that stopped the write is the one to report
    }
    throw;
  }
}

// Refuses (ValueError) a folder the package writes into under a name of its own choosing when a link
// or something other than a folder holds that name: a planted link would have every file written
// there land in the folder it points to. A missing folder is fine (the caller creates it). `use`
// ends the message: "<path> is not a folder: " + use + " must leave that name to them.", e.g.
// "the training checkpoints are saved there, so cache_dir".
inline void require_own_folder(py::handle path, const std::string& use) {
  py::object os_path = plixa::bridge::import("os", "path");
  py::object fspath = plixa::bridge::import("os", "fspath");
  py::object text = fspath(path);
  bool link = py::bool_(os_path.attr("islink")(text));
  if (link || (py::bool_(os_path.attr("lexists")(text)) && !py::bool_(os_path.attr("isdir")(text))))
    throw py::value_error(py::str(text).cast<std::string>() + " is not a folder: " + use +
                          " must leave that name to them.");
}

}  // namespace plixa::files
