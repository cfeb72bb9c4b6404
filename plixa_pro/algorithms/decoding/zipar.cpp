// ZipARDecoder ("zipar"): switches a Janus LlamaGen autoregressive image model to ZipAR parallel
// decoding. The decoder only checks the model and attaches the generator that does the decoding
// (JanusZipARGenerator, plixa_pro.algorithms.decoding.utils) as the model's `zipar_helper`.
#include "plixa_pro/algorithms/frame.hpp"

namespace py = pybind11;
using namespace plixa::bridge;
using plixa::algorithms::Algorithm;
using plixa::algorithms::Declaration;
using plixa::algorithms::Hyperparameter;
using plixa::algorithms::ModuleNames;
using plixa::algorithms::read;

namespace {

// Registers the decoder as "zipar" in the "decoder" group. Its one hyperparameter, `window_size`,
// is searched as an integer from 1 to 24 (default 8); JanusZipARGenerator checks again that it is
// at least 1.
const Declaration kZipAR =
    Declaration("decoder", "zipar", "ZipARDecoder",
                "ZipAR parallel decoding for Janus LlamaGen autoregressive image models: the rows of the image-token "
                "grid are decoded in parallel by heads `window_size` token columns apart.")
        .references({{"GitHub", "https://github.com/ThisisBillhe/ZipAR"},
                     {"Paper", "https://arxiv.org/abs/2412.04062"}})
        .runs_on({"cpu", "cuda"})
        .hyperparameters({Hyperparameter::uniform_integer(
            "window_size", 1, 24, 8,
            "Number of token columns between two decoding heads. Lower is faster but may affect quality.")})
        .model_checks({"is_janus_llamagen_ar"})
        .imports({{"ConfigSpace", {"UniformIntegerHyperparameter"}},
                  {"plixa.engine.model_checks", {"is_janus_llamagen_ar"}},
                  {"plixa_pro.algorithms.decoding.utils", {"JanusZipARGenerator"}}});

}  // namespace

PLIXA_MODULE(zipar, m) {
  m.doc() = "The ZipAR decoder: Janus image tokens decoded row-parallel.";
  Algorithm decoder(m, kZipAR);
  ModuleNames names = decoder.names();
  decoder.apply(
      [names](Call& c) {
        py::object model = c["model"], config = c["whittle_config"];
        // The configured value is passed on unchanged; the generator's constructor raises
        // ValueError for anything other than an int of at least 1.
        py::object window = read(config, "window_size");
        py::object cls = names["JanusZipARGenerator"];
        // The factory lambda captures `model`, `cls` and `window` by reference, so `attach_helper`
        // must call it before this apply function returns. The generator is built only when it
        // does.
        plixa::algorithms::attach_helper(model, "zipar_helper",
                                         [&] { return cls(model, py::arg("window_size") = window); });
        return model;
      },
      "Attaches an enabled JanusZipARGenerator with the configured `window_size` as the model's `zipar_helper` "
      "(replacing an earlier one) and returns the model.");
  decoder.finish();
}
