// linear_swapper: follows a dotted path from a root module to one layer and, when that layer is a
// torch.nn.Linear, lets a replacement function put its quantized counterpart in its place. It knows no
// quantization format: the replacement is entirely the callback's.
#include "plixa_bridge/bridge.hpp"

namespace py = pybind11;
using namespace plixa::bridge;

namespace {

py::object* Linear = nullptr;    // torch.nn.Linear
py::object* dict_type = nullptr; // builtins.dict

}  // namespace

PLIXA_MODULE(linear_swapper, m) {
  m.doc() = "Swapping one linear layer of a model, found by its dotted path, for its quantized counterpart.";
  Linear = new py::object(import("torch.nn", "Linear"));  // kept for the process
  dict_type = new py::object(import("builtins", "dict"));

  def_function(
      m, "linear_swapper", "(module, quantize_linear_layer_fn, path='', kwargs={})",
      "Swaps one linear layer of `module` in place for its quantized counterpart. `path` is the dotted attribute "
      "path from `module` to the layer (a container's member by its index, e.g. 'blocks.0.proj'); when the layer "
      "there is a torch.nn.Linear (subclasses included), quantize_linear_layer_fn(parent, child_name, **kwargs) "
      "is called with the layer's parent module, its attribute name and a copy of `kwargs`, and replaces it. Any "
      "other layer is left alone, so a path already swapped is not swapped again. Returns None.",
      [](Call& c) {
        py::object path_obj = c["path"], kwargs = c["kwargs"];
        std::string path = exact_str(path_obj, "path");
        if (!py::type::handle_of(kwargs).is(*dict_type)) raise_type("kwargs", "dict", kwargs);
        if (path.empty()) throw py::value_error("Unexpected empty path: " + path);

        // every "." splits; empty segments stay and fail their lookup
        std::vector<std::string> segments;
        size_t start = 0;
        for (size_t dot; (dot = path.find('.', start)) != std::string::npos; start = dot + 1)
          segments.push_back(path.substr(start, dot - start));
        segments.push_back(path.substr(start));

        py::object parent = c["module"];
        for (size_t i = 0; i + 1 < segments.size(); ++i) parent = parent.attr(py::str(segments[i]));
        py::str child_name(segments.back());
        py::object child = parent.attr(child_name);
        if (!py::isinstance(child, *Linear)) return;

        py::dict copy;
        for (auto item : py::reinterpret_borrow<py::dict>(kwargs)) {
          if (!py::isinstance<py::str>(item.first))
            throw py::type_error("linear_swapper() keywords must be strings, got " + type_name(item.first) + ".");
          copy[item.first] = item.second;
        }
        c["quantize_linear_layer_fn"](parent, child_name, **copy);
      });
}
