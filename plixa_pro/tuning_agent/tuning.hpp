// Shared by the tuning agent's modules.
#pragma once

#include <functional>
#include <string>
#include <utility>

#include "plixa_bridge/bridge.hpp"

namespace plixa::tuning {
namespace py = pybind11;

// The `metric_name` of each of the task's metrics, in order.
inline py::list metric_names(py::handle task) {
  py::list names;
  for (py::handle metric : task.attr("metrics")) names.append(metric.attr("metric_name"));
  return names;
}

// Whether any of `targets` is one of `names`: a search without one has nothing to optimise.
inline bool names_any(const py::list& names, py::handle targets) {
  for (py::handle target : targets)
    if (py::bool_(names.attr("__contains__")(target))) return true;
  return false;
}

// Raises the Python exception object `error` (an instance).
[[noreturn]] inline void raise_instance(py::handle error) {
  py::set_error(py::type::of(error), error);
  throw py::error_already_set();
}

// Writes the folder `name` of `parent` as a whole: `fill` writes into a new hidden folder beside it
// (mkdtemp: a name nobody can predict, made by this process), which then takes the place of `name`,
// so that a reader, or a search that is stopped, finds the old content or the new one, never a part.
// Whatever held the name before (an older folder, or a link or file planted under it) is first moved
// into another new folder and removed with it: a link is removed itself, never followed.
// A failure leaves the old entry in place and no temporary folder behind.
inline void publish_folder(py::handle parent, const std::string& name, const std::function<void(py::object)>& fill) {
  py::object os = plixa::bridge::import("os");
  py::object rmtree = plixa::bridge::import("shutil", "rmtree");
  py::object mkdtemp = plixa::bridge::import("tempfile", "mkdtemp");
  py::object tmp = mkdtemp(py::arg("prefix") = "." + name + ".", py::arg("dir") = parent);
  try {
    fill(os.attr("path").attr("join")(tmp, ""));
    py::object target = os.attr("path").attr("join")(parent, name);
    if (py::bool_(os.attr("path").attr("lexists")(target))) {
      py::object aside = mkdtemp(py::arg("prefix") = "." + name + ".old.", py::arg("dir") = parent);
      try {
        os.attr("rename")(target, os.attr("path").attr("join")(aside, name));
        os.attr("rename")(tmp, target);
      } catch (...) {
        // the old entry goes back where it was when the new folder could not take its place
        py::object moved = os.attr("path").attr("join")(aside, name);
        if (py::bool_(os.attr("path").attr("lexists")(moved)) && !py::bool_(os.attr("path").attr("lexists")(target)))
          os.attr("rename")(moved, target);
        rmtree(aside, py::arg("ignore_errors") = true);
        throw;
      }
      rmtree(aside, py::arg("ignore_errors") = true);
    } else {
      os.attr("rename")(tmp, target);
    }
  } catch (...) {
    rmtree(tmp, py::arg("ignore_errors") = true);
    throw;
  }
}

// Raises an OSError of the kind of the one caught in `e` (the same errno), whose message says what was
// being done with which folder: an error such as a full disk ("No space left on device") names no file
// of its own. The original error is its cause.
[[noreturn]] inline void raise_naming_folder(py::error_already_set& e, const std::string& doing, py::handle folder) {
  py::object original = e.value();
  py::object code = py::getattr(original, "errno", py::none());
  py::object reason = py::getattr(original, "strerror", py::none());
  std::string message = doing + " " + py::str(folder).cast<std::string>() + ": " +
                        py::str(reason.is_none() ? py::object(original) : reason).cast<std::string>();
  py::object OSError = plixa::bridge::import("builtins", "OSError");
  py::object error = code.is_none() ? OSError(message) : OSError(code, message);
  error.attr("__cause__") = original;
  raise_instance(error);
}

// Runs `body`, which writes into the run folder `folder`; an OSError it raises names the folder.
template <class F>
void writing_run_folder(py::handle folder, F&& body) {
  try {
    body();
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_OSError)) throw;
    raise_naming_folder(e, "Could not write the tuning agent's run folder", folder);
  }
}

// A new run folder inside `log_dir` (the current folder when empty; made with its parents when
// missing), whose name no other search holds: its path, ending in the separator. `os` and `tempfile`
// are the calling module's. An OSError names the folder it could not make.
inline py::object make_run_folder(py::handle os, py::handle tempfile, const std::string& log_dir) {
  try {
    if (!log_dir.empty()) os.attr("makedirs")(log_dir, py::arg("exist_ok") = true);
    py::object folder = tempfile.attr("mkdtemp")(py::arg("prefix") = "tuneagent_run_",
                                                 py::arg("dir") = log_dir.empty() ? "." : log_dir);
    return os.attr("path").attr("join")(folder, "");
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_OSError)) throw;
    raise_naming_folder(e, "Could not make the tuning agent's run folder in log_dir",
                        py::str(log_dir.empty() ? "'' (the current folder)" : "'" + log_dir + "'"));
  }
}

// Removes the entry `name` of `folder`: a folder with all it holds, anything else (a link, a file)
// by itself. A link is never followed.
inline void remove_entry(py::handle folder, py::handle name) {
  py::object os = plixa::bridge::import("os");
  py::object path = os.attr("path").attr("join")(folder, name);
  if (py::bool_(os.attr("path").attr("isdir")(path)) && !py::bool_(os.attr("path").attr("islink")(path)))
    plixa::bridge::import("shutil", "rmtree")(path);
  else
    os.attr("unlink")(path);
}

}  // namespace plixa::tuning
