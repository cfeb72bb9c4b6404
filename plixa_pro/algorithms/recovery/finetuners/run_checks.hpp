// What the fine-tuners ask of the file system and the data before a recoverer changes the model: that
// the folder a run will create and write in can be made and written, that a file name it writes fits
// the file system, and that the data sets it draws from hold something. Each answers in a ValueError
// that names the bad value, where the run itself would fail later in the OS's or a library's words.
#pragma once

#include <string>

#include "plixa_bridge/bridge.hpp"

namespace plixa::recovery {
namespace py = pybind11;

// The cache directory a configuration names, or None when it names none: an unset one becomes a
// fresh private folder on its first read, which is not read here (a refused run must not leave one).
inline py::object named_cache_dir(py::handle config) {
  py::object named = py::getattr(config, "_cache_dir", py::none());
  if (!named.is_none() || py::hasattr(config, "_cache_dir")) return named;
  return py::getattr(config, "cache_dir", py::none());
}

// The deepest path of `path` (absolute) that exists: the folder a run's mkdir(parents=True) starts from.
inline py::object existing_ancestor(py::handle path) {
  py::object os_path = plixa::bridge::import("os").attr("path");
  py::object current = os_path.attr("abspath")(path);
  while (!plixa::bridge::truth(os_path.attr("lexists")(current))) {
    py::object parent = os_path.attr("dirname")(current);
    if (parent.equal(current)) break;
    current = parent;
  }
  return current;
}

// Refuses (ValueError) a folder the run will create (with its parents) and write in, when it cannot:
// a part of its path is a file, or this process may not write where the folder would go (a read-only
// file system, no permission). Writability is probed: a folder is created there and removed again.
inline void check_writable_folder(py::handle folder, const std::string& what) {
  py::object os = plixa::bridge::import("os");
  std::string text = py::str(folder).cast<std::string>();
  py::object existing = existing_ancestor(folder);
  std::string found = py::str(existing).cast<std::string>();
  if (!plixa::bridge::truth(os.attr("path").attr("isdir")(existing)))
    throw py::value_error(what + " " + text + " cannot be made: " + found +
                          " is not a folder. Set cache_dir to a folder, or to a path where one can be made.");
  try {
    py::object probe =
        plixa::bridge::import("tempfile", "mkdtemp")(py::arg("prefix") = ".plixa_write_probe_", py::arg("dir") = existing);
    os.attr("rmdir")(probe);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_OSError)) throw;
    std::string reason = py::str(py::getattr(e.value(), "strerror", py::none())).cast<std::string>();
    throw py::value_error(what + " " + text + " cannot be written: " + found + " does not take new files (" + reason +
                          "). Set cache_dir to a writable folder.");
  }
}

// Refuses (ValueError) a file name longer than the file system under `folder` takes (os.pathconf's
// name limit, 255 bytes where it does not say), which the run would meet only when it writes the file.
inline void check_file_name_length(py::handle folder, py::handle file_name, const std::string& what) {
  py::object os = plixa::bridge::import("os");
  int64_t limit = 255;
  try {
    limit = py::int_(os.attr("pathconf")(existing_ancestor(folder), "PC_NAME_MAX")).cast<int64_t>();
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_OSError) && !e.matches(PyExc_ValueError)) throw;
  }
  int64_t length = static_cast<int64_t>(py::len(os.attr("fsencode")(file_name)));
  if (limit > 0 && length > limit)
    throw py::value_error(what + " '" + py::str(file_name).cast<std::string>() + "' is " + std::to_string(length) +
                          " bytes long, and the file system of " + py::str(folder).cast<std::string>() +
                          " takes file names of at most " + std::to_string(limit) + " bytes.");
}

// Refuses (ValueError) a data set of `data` (its attribute `attribute`) that has a length of 0: the run
// needs `need`. A data set that is missing, None or without a length answers for itself.
inline void refuse_empty_set(py::handle data, const char* attribute, const std::string& run, const std::string& need) {
  py::object set = py::getattr(data, attribute, py::none());
  if (set.is_none() || !py::hasattr(set, "__len__") || py::len(set) != 0) return;
  throw py::value_error(run + " needs " + need + ", but the data module's `" + attribute + "` is empty (0 items).");
}

}  // namespace plixa::recovery
