// The framework's logger: a standard logging.Logger named "plixa", so applications configure and
// capture it like any other, and the scoped verbosity that long searches put around their inner runs.
#include "plixa_bridge/bridge.hpp"

namespace py = pybind11;
using namespace plixa::bridge;

PLIXA_MODULE(logger, m) {
  m.doc() =
      "The framework's logger `plixa_logger` (the standard logging.Logger named \"plixa\") and "
      "`PlixaLoggerContext`, which sets its verbosity for a block.";
  py::object log = logger("plixa");
  m.attr("plixa_logger") = log;

  ClassBuilder context(
      m, "PlixaLoggerContext", {}, py::object(),
      "Context manager for the framework's log verbosity: with `verbose` false the logger's level is raised to "
      "`logging_level` for the block (messages below it are held back); with `verbose` true the level is left "
      "as it is. The previous level comes back on exit, also when the block raises, and the block's "
      "exception passes.");
  context.def("__init__", "(self, verbose, logging_level=30)",
              "`verbose`: show the framework's messages as configured; `logging_level`: the level the block "
              "keeps when not verbose (a logging level number or name; 30 is logging.WARNING).",
              [](Call& c) {
                py::object self = c.self();
                py::object level = c["logging_level"];
                // Refuse a bad level here rather than on entry, where the block has not yet run.
                if (py::isinstance<py::str>(level)) {
                  py::object number = import("logging").attr("getLevelName")(level);
                  if (!py::isinstance<py::int_>(number))
                    throw py::value_error("logging_level: unknown level name " + py::repr(level).cast<std::string>());
                  level = number;
                } else if (!py::isinstance<py::int_>(level) || py::isinstance<py::bool_>(level)) {
                  raise_type("logging_level", "int or level name", level);
                }
                self.attr("verbose") = py::bool_(py::bool_(c["verbose"]));
                self.attr("logging_level") = level;
                self.attr("_saved") = py::list();
              });
  context.def("__enter__", "(self)", "Sets the level for the block; returns the context.", [log](Call& c) {
    py::object self = c.self();
    // A stack, so one context object may be entered again while already entered.
    py::list(self.attr("_saved")).append(log.attr("level"));
    if (!py::bool_(self.attr("verbose"))) log.attr("setLevel")(self.attr("logging_level"));
    return self;
  });
  context.def("__exit__", "(self, exc_type, exc_value, traceback)",
              "Restores the level found on entry; never suppresses the block's exception.", [log](Call& c) {
                py::list saved = c.self().attr("_saved");
                if (py::len(saved) == 0)
                  throw py::value_error("PlixaLoggerContext was left without being entered.");
                log.attr("setLevel")(saved.attr("pop")());
                return false;
              });
  context.finish();
}
