// What the adapters and the recoverer do to parameters: freeze a whole module or pipeline, switch
// parameters back on by the class name of their module or by their own name, and tell which
// parameters can be trained at all. Counts are numbers of tensor elements.
#include "plixa_bridge/bridge.hpp"
#include "plixa_pro/algorithms/recovery/pipeline_modules.hpp"

#include <set>

namespace py = pybind11;
using namespace plixa::bridge;

namespace {

struct Shared {
  py::object Module;     // torch.nn.Module
  py::object Parameter;  // torch.nn.Parameter
  py::object Tensor;     // torch.Tensor
};
Shared* shared = nullptr;

bool is_module(py::handle value) { return py::isinstance(value, shared->Module); }

// The torch modules of `model`: the module itself, or every module component of a pipeline (anything
// with a `components` mapping, as diffusers pipelines have).
py::list modules_of(py::handle model) {
  if (!is_module(model)) return plixa::recovery::pipeline_modules(model, shared->Module);
  py::list out;
  out.append(model);
  return out;
}

py::object checked_module(py::handle model) {
  if (!is_module(model)) raise_type("model", "torch.nn.Module", model);
  return py::reinterpret_borrow<py::object>(model);
}

// A plain floating-point parameter. Quantized weights are integer tensors or tensor subclasses
// (packed or scaled storage behind a tensor interface); autograd cannot train either.
bool trainable(py::handle parameter) {
  py::handle kind = py::type::handle_of(parameter);
  if (!kind.is(shared->Parameter) && !kind.is(shared->Tensor)) return false;
  return tensor_arg(parameter, "parameter").is_floating_point();
}

// The names in `names`: a sequence of strings, not a single string (whose characters would match).
std::set<std::string> name_set(py::handle names, const char* argument) {
  if (py::isinstance<py::str>(names)) raise_type(argument, "sequence of str", names);
  std::set<std::string> out;
  for (py::handle name : names) out.insert(exact_str(name, argument));
  return out;
}

// Switches the parameters on that can be trained and counts the elements of both kinds.
class Unfreezer {
 public:
  void take(py::handle parameter) {
    if (!seen_.insert(parameter.ptr()).second) return;  // shared between modules: once
    int64_t elements = tensor_arg(parameter, "parameter").numel();
    if (trainable(parameter)) {
      parameter.attr("requires_grad_")(true);
      activated_ += elements;
    } else {
      skipped_ += elements;
    }
  }
  py::tuple counts() const { return py::make_tuple(py::int_(activated_), py::int_(skipped_)); }

 private:
  std::set<PyObject*> seen_;  // the parameters stay alive in the model for the whole call
  int64_t activated_ = 0;
  int64_t skipped_ = 0;
};

// Whether the qualified parameter name ends with the target (a whole dotted component or more).
bool name_matches(const std::string& name, const std::string& target) {
  if (name == target) return true;
  return name.size() > target.size() && name.compare(name.size() - target.size(), target.size(), target) == 0 &&
         name[name.size() - target.size() - 1] == '.';
}

}  // namespace

PLIXA_MODULE(utils, m) {
  m.doc() = "Parameter switches of the recovery adapters: freezing, unfreezing by module class or name, trainability.";
  shared = new Shared();
  shared->Module = import("torch.nn", "Module");
  shared->Parameter = import("torch.nn", "Parameter");
  shared->Tensor = import("torch", "Tensor");

  def_function(m, "freeze_parameters", "(model)",
               "Makes every parameter of `model` not trainable: of a torch module, or of every torch-module "
               "component of a pipeline.",
               [](Call& c) {
                 for (py::handle module : modules_of(c["model"]))
                   for (py::handle parameter : module.attr("parameters")()) parameter.attr("requires_grad_")(false);
               });

  def_function(m, "is_trainable", "(parameter)",
               "Whether autograd can train `parameter`: a floating-point torch.nn.Parameter (or plain tensor). "
               "Integer tensors and tensor subclasses, the forms quantized weights take, cannot be trained.",
               [](Call& c) {
                 py::object parameter = c["parameter"];
                 if (!is_tensor(parameter)) raise_type("parameter", "torch.Tensor", parameter);
                 return trainable(parameter);
               });

  def_function(m, "unfreeze_submodules_by_class_name", "(model, target_classes)",
               "Makes the parameters of every submodule of `model` (itself included) whose class is named in "
               "`target_classes` (a sequence of class names) trainable, except those that cannot be trained. "
               "Returns (elements activated, elements skipped because they cannot be trained).",
               [](Call& c) {
                 py::object model = checked_module(c["model"]);
                 std::set<std::string> targets = name_set(c["target_classes"], "target_classes");
                 Unfreezer unfreezer;
                 for (py::handle module : model.attr("modules")()) {
                   std::string kind = py::str(py::type::handle_of(module).attr("__name__"));
                   if (!targets.count(kind)) continue;
                   for (py::handle parameter : module.attr("parameters")()) unfreezer.take(parameter);
                 }
                 return unfreezer.counts();
               });

  def_function(m, "unfreeze_parameters_by_name", "(model, target_modules)",
               "Makes the parameters of `model` whose qualified name ends with one of `target_modules` (a sequence "
               "of names such as 'bias'; a match covers whole dotted components) trainable, except those that "
               "cannot be trained. Returns (elements activated, elements skipped because they cannot be trained).",
               [](Call& c) {
                 py::object model = checked_module(c["model"]);
                 std::set<std::string> targets = name_set(c["target_modules"], "target_modules");
                 Unfreezer unfreezer;
                 for (py::handle item : model.attr("named_parameters")()) {
                   py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
                   std::string name = py::str(pair[0]);
                   for (const std::string& target : targets) {
                     if (!name_matches(name, target)) continue;
                     unfreezer.take(pair[1]);
                     break;
                   }
                 }
                 return unfreezer.counts();
               });
}
