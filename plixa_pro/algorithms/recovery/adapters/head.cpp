// HeadAdapter: retrains the output head of a frozen language model in place. The head maps the last
// hidden state to the vocabulary, so training it re-aligns the logits with whatever the compressed
// body now produces.
#include "plixa_bridge/bridge.hpp"

namespace py = pybind11;
using namespace plixa::bridge;

namespace {

// The module, for the names it looks up at every call.
py::module_* self_module = nullptr;

py::object name(const char* attribute) { return self_module->attr(attribute); }

// The (name, value) pairs among the model's attributes, in ascending order of the name, that are
// linear layers named like a head. Only direct attributes count (a head is not looked for inside
// child modules), and only names containing "head" in any case are read at all: reading every
// attribute of a model would run all its properties.
std::pair<py::list, py::list> head_candidates(py::handle model) {
  py::object Linear = name("torch").attr("nn").attr("Linear");
  py::list names, values;
  py::list attributes = py::module_::import("builtins").attr("sorted")(py::module_::import("builtins").attr("dir")(model));
  for (py::handle attribute : attributes) {
    if (!py::bool_(attribute.attr("lower")().attr("__contains__")("head"))) continue;
    py::object value;
    try {
      value = py::getattr(model, attribute);
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_AttributeError)) throw;
      continue;
    }
    if (!py::isinstance(value, Linear)) continue;
    names.append(attribute);
    values.append(value);
  }
  return {names, values};
}

}  // namespace

PLIXA_MODULE(head, m) {
  m.doc() = "HeadAdapter: makes the output head of a model trainable.";
  self_module = new py::module_(m);
  m.attr("torch") = import("torch");
  m.attr("utils") = import("plixa_pro.algorithms.recovery.adapters.utils");
  m.attr("plixa_logger") = import("plixa.logging", "plixa_logger");
  py::object PlixaAdapter = import("plixa_pro.algorithms.recovery.adapters", "PlixaAdapter");

  ClassBuilder adapter(m, "HeadAdapter", {PlixaAdapter}, py::object(),
                       "Adapter for finetuning the model's head while keeping the backbone as is. `activate` makes "
                       "the parameters of the model's one linear head (a direct attribute whose name contains "
                       "'head') trainable.");
  adapter.attr("adapter_prefix", py::str("head"));
  adapter.def_classmethod("get_hyperparameters", "(cls, *args, **kwargs)",
                          "No hyperparameters: a new empty list, whatever the arguments.",
                          [](Call&) { return py::list(); });
  adapter.def_classmethod(
      "activate", "(cls, model, *args, **kwargs)",
      "Makes the parameters of the model's single linear head trainable, except those that cannot be trained "
      "(further arguments are ignored); returns (model, elements activated, elements skipped). With no head or "
      "several, logs a warning naming them and returns (model, 0, 0).",
      [](Call& c) {
        py::object model = c["model"];
        auto [names, heads] = head_candidates(model);
        if (py::len(heads) != 1) {
          name("plixa_logger")
              .attr("warning")("Found multiple heads but expected only one: " + py::repr(names).cast<std::string>() +
                               ". Skipping head finetuning.");
          return py::make_tuple(model, py::int_(0), py::int_(0));
        }
        py::object is_trainable = name("utils").attr("is_trainable");
        int64_t activated = 0, skipped = 0;
        for (py::handle parameter : heads[0].attr("parameters")()) {
          int64_t elements = tensor_arg(parameter, "parameter").numel();
          if (py::bool_(is_trainable(parameter))) {
            parameter.attr("requires_grad_")(true);
            activated += elements;
          } else {
            skipped += elements;
          }
        }
        return py::make_tuple(model, py::int_(activated), py::int_(skipped));
      });
  adapter.finish();
}
