// patch_quantization_name: rewrites the quantization-method name in a saved model's config.json, which
// is how vLLM chooses the method that serves a checkpoint (`quantization_config.quant_method`).
//
// The new document goes to a temporary file beside config.json, which then replaces it in one
// os.replace (plixa_pro/replace_file.hpp): a failure while writing (a full disk, an interrupted
// process) leaves the old file whole instead of a truncated one, and a planted link is replaced, not
// written through.
#include "plixa_bridge/bridge.hpp"
#include "plixa_pro/replace_file.hpp"

namespace py = pybind11;
using namespace plixa::bridge;

namespace {

struct Shared {
  py::object os;
  py::object json;
  py::object open;  // builtins.open
};
Shared* shared = nullptr;

// Writes `text` (UTF-8) over `path` through a new file beside it, keeping `path`'s permission bits.
void replace_with(const py::str& path, const py::str& text) {
  int mode = py::int_(import("stat", "S_IMODE")(shared->os.attr("stat")(path).attr("st_mode"))).cast<int>();
  plixa::files::replace_file(path, [&](py::handle file) { file.attr("write")(text); }, true, mode);
}

}  // namespace

PLIXA_MODULE(vllm_name_patch, m) {
  m.doc() = "Changing the quantization-method name recorded in a saved model's config.json.";
  shared = new Shared();
  shared->os = import("os");
  shared->json = import("json");
  shared->open = import("builtins", "open");

  def_function(
      m, "patch_quantization_name", "(model_path, quant_method)",
      "Changes the quantization method name in the config.json file of the model directory `model_path` "
      "(`quantization_config.quant_method` set to `quant_method`, added as its last member when missing); "
      "useful to make the model compatible with vLLM, e.g. with 'hqq_plixa_torchaoint4'. Every other member "
      "keeps its value and place; the file is rewritten with two-blank indentation and ASCII escapes, by "
      "replacing it, so that a failed write never leaves it truncated. Returns None.",
      [](Call& c) {
        py::str model_path(exact_str(c["model_path"], "model_path"));
        py::str quant_method(exact_str(c["quant_method"], "quant_method"));
        py::str path = shared->os.attr("path").attr("join")(model_path, "config.json");

        py::object document;
        {
          py::object file = shared->open(path);
          try {
            document = shared->json.attr("load")(file);
          } catch (...) {
            file.attr("close")();
            throw;
          }
          file.attr("close")();
        }
        py::object quantization_config = document[py::str("quantization_config")];
        quantization_config[py::str("quant_method")] = quant_method;
        replace_with(path, shared->json.attr("dumps")(document, py::arg("indent") = 2));
      });
}
