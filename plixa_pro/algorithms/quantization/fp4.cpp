// Fp4Quantizer ("fp4"): the targeted torch.nn.Linear layers of a model, or of a pipeline's denoiser,
// become FP4 linear layers of the fp_quant library in place (weights and activations in the 4-bit
// float format e2m1, outliers tempered by a grouped Hadamard transform). Real FP4 kernels run on CUDA
// devices of compute capability 12 and above; everywhere else the layers run pseudo-quantized.
//
// fp_quant is imported in import_algorithm_packages only: loading this module (choosing the algorithm)
// does not pay for it, and a missing library fails only a configuration that applies "fp4".
#include "plixa_pro/algorithms/frame.hpp"

namespace py = pybind11;
using namespace plixa::bridge;
using plixa::algorithms::Algorithm;
using plixa::algorithms::Declaration;
using plixa::algorithms::Hyperparameter;
using plixa::algorithms::ModuleNames;

namespace {

// Paths no default selection quantizes: embedders, normalisations, output projections and LM heads
// are where 4 bits cost the most quality for the least speed.
const std::vector<const char*> kDefaultExclude = {"*embed*", "*norm*", "*.proj_out", "*lm_head"};

py::object default_target_modules(const ModuleNames& names, py::handle model) {
  // A UNet pipeline is tested first, so a model that passes both checks is limited to its UNet.
  // Any other model matches every path.
  const char* include = "*";
  if (py::bool_(names["is_unet_pipeline"](model)))
    include = "unet.*";
  else if (py::bool_(names["is_transformer_pipeline"](model)))
    include = "transformer.*";
  // For a transformer pipeline the result is {"include": ["transformer.*"], "exclude": ["*embed*",
  // "*norm*", "*.proj_out", "*lm_head"]}.
  py::dict out;
  out["include"] = plixa::algorithms::str_list({include});
  out["exclude"] = plixa::algorithms::str_list(kDefaultExclude);
  return out;
}

const Declaration kFp4 =
    Declaration("quantizer", "fp4", "Fp4Quantizer",
                "FP4 quantization of linear layers with the fp_quant library: the weights and activations of "
                "every targeted torch.nn.Linear are quantized to the 4-bit float format e2m1 (MXFP4 or NVFP4 "
                "scaling), a grouped Hadamard transform tempering their outliers. Real FP4 kernels run on CUDA "
                "devices of compute capability 12 and above; elsewhere the layers run pseudo-quantized.")
        .references({{"Github", "https://github.com/IST-DASLab/FP-Quant"}})
        .runs_on({"cuda", "accelerate"})
        .compatible({{"factorizer", {"qkv_diffusers"}},
                     {"cacher",
                      {"flux_block_cache", "periodic", "adaptive", "fora", "auto", "deepcache", "taylor",
                       "taylor_auto"}},
                     {"distributer", {"ring_attn"}},
                     {"resampler", {"bottleneck", "prores"}}})
        .hyperparameters(
            {Hyperparameter::categorical("forward_dtype", {"mxfp4", "nvfp4"}, "mxfp4",
                                         "The float4 dtype to use for weight quantization."),
             // 32 first: the order is the search's preference, not a range
             Hyperparameter::custom([](const ModuleNames& names) {
               py::list sequence;
               sequence.append(py::int_(32));
               sequence.append(py::int_(16));
               return names["OrdinalHyperparameter"](
                   "hadamard_group_size", py::arg("sequence") = sequence, py::arg("default_value") = py::int_(32),
                   py::arg("meta") = Hyperparameter::meta("The size for computing the hadamard transform."));
             }),
             // TargetModules is built on the hyperparameter library, so it is looked up only here, when the
             // hyperparameters are built, as the library's own kinds are
             Hyperparameter::custom([](const ModuleNames&) {
               py::object TargetModules = import("plixa.config.target_modules", "TargetModules");
               // `help` must outlive the meta call that reads its c_str(). It does, since both
               // happen in this lambda.
               std::string help =
                   "Precise choices of which modules to quantize, e.g. {include: ['transformer.*']} to quantize "
                   "only the transformer in a diffusion pipeline. See the " +
                   py::str(TargetModules.attr("documentation_name_with_link")).cast<std::string>() +
                   " documentation for more details.";
               // A default of None makes apply substitute default_target_modules for the model at
               // hand.
               return TargetModules("target_modules", py::arg("default_value") = py::none(),
                                    py::arg("meta") = Hyperparameter::meta(help.c_str()));
             })})
        .imports({{"ConfigSpace", {"OrdinalHyperparameter", "CategoricalHyperparameter"}},
                  {"accelerate", {"init_empty_weights"}},
                  {"plixa.config.target_modules", {"map_targeted_nn_roots", "TARGET_MODULES_TYPE"}},
                  {"plixa.engine.model_checks", {"is_unet_pipeline", "is_transformer_pipeline"}},
                  {"plixa.engine.save", {"SAVE_FUNCTIONS"}},
                  {"plixa.engine.utils", {"safe_memory_cleanup"}},
                  {"plixa_pro.algorithms.quantization.utils.linear_swapper", {"linear_swapper"}}});

// Whether a tensor of `tensors` (an iterable) lies on the meta device; stops at the first that does.
bool any_on_meta(py::handle tensors) {
  for (py::handle tensor : tensors)
    if (py::str(tensor.attr("device").attr("type")).cast<std::string>() == "meta") return true;
  return false;
}

}  // namespace

PLIXA_MODULE(fp4, m) {
  m.doc() = "The FP4 quantizer: targeted linear layers become fp_quant FP4 layers in place.";
  Algorithm fp4(m, kFp4);
  ModuleNames names = fp4.names();
  // These are looked up once, when the module loads, and captured by the lambdas below.
  py::object Parameter = import("torch.nn", "Parameter");
  py::object Module = import("torch.nn", "Module");
  // The builtin list type is captured so quantize_nn_module can require `subpaths` to be exactly a
  // list, with no subclass accepted.
  py::object list_type = import("builtins", "list");

  def_function(
      m, "quantize_linear_layer_fp4", "(parent, child_name, fp_quant_linear_class, fp_quant_linear_config)",
      "Quantizes one linear layer with FP4 quantization in place and returns nothing: the layer "
      "`child_name` of `parent` is replaced by `fp_quant_linear_class` (fp_quant's FPQuantLinear, passed in so "
      "that the library is imported in one place only) built from `fp_quant_linear_config`, on the device of "
      "the old weight, with the old weight and bias; the new layer prepares its quantized form (pre_forward) "
      "and then drops its full-precision weight.",
      [names, Parameter](Call& c) {
        py::object parent = c["parent"], child_name = c["child_name"];
        py::object child = py::getattr(parent, child_name);
        py::object weight = child.attr("weight");
        // The old weight's device is read before the swap, because the new layer is built on the
        // meta device and has to be moved there.
        py::object device = weight.attr("device");

        // built without allocating its parameters; they are allocated once, on the target device
        py::object context = names["init_empty_weights"]();
        context.attr("__enter__")();
        py::object layer;
        try {
          py::object in_features = child.attr("in_features"), out_features = child.attr("out_features");
          layer = c["fp_quant_linear_class"](in_features, out_features,
                                             py::arg("config") = c["fp_quant_linear_config"],
                                             py::arg("bias") = py::bool_(!child.attr("bias").is_none()));
          // The new layer replaces the old one only after its constructor succeeds. If the
          // constructor throws, `parent` is unchanged.
          py::setattr(parent, child_name, layer);
          layer.attr("requires_grad_")(false);
        } catch (...) {
          context.attr("__exit__")(py::none(), py::none(), py::none());
          throw;
        }
        context.attr("__exit__")(py::none(), py::none(), py::none());

        // A layer with any parameter or buffer still on meta is given fresh storage with
        // `to_empty`, because meta tensors cannot be moved with `to`. Otherwise it is moved as is.
        if (any_on_meta(layer.attr("parameters")()) || any_on_meta(layer.attr("buffers")()))
          layer = layer.attr("to_empty")(py::arg("device") = device);
        else
          layer = layer.attr("to")(device);
        // the old weight's own device: no copy, the parameter wraps the old storage
        layer.attr("weight") = Parameter(weight.attr("to")(device));
        py::object bias = child.attr("bias");
        // Bias is copied only when the old layer had one. This matches the `bias=` flag passed to
        // the constructor.
        if (!bias.is_none()) layer.attr("bias") = Parameter(bias.attr("to")(device));
        // pre_forward runs after the full-precision weight and bias are in place, since the
        // quantized form is derived from them.
        layer.attr("pre_forward")();
        layer.attr("weight") = py::none();  // the quantized form is all the layer keeps
      });

  fp4.model_check(
      [names, Module](Call& c) -> py::object {
        py::object model = c["model"];
        // For a Module the result is True. Otherwise the result of the pipeline check is returned
        // as is, not converted to a bool.
        if (py::isinstance(model, Module)) return py::bool_(true);
        py::object unet = names["is_unet_pipeline"](model);
        if (py::bool_(unet)) return unet;
        return names["is_transformer_pipeline"](model);
      },
      "True for any torch.nn.Module; for a pipeline, whether it is a UNet or a transformer pipeline.");

  fp4.def("get_model_dependent_hyperparameter_defaults", "(self, model, whittle_config)",
          "The default target-module selection for `model`: the UNet of a UNet pipeline, else the transformer "
          "of a transformer pipeline, else every module; embedders, normalisations, output projections and LM "
          "heads excluded. `whittle_config` is not read.",
          [names](Call& c) { return default_target_modules(names, c["model"]); });

  fp4.import_packages(
      [](Call&) {
        // fp_quant is imported here, not at module load. A missing library therefore fails only
        // when this runs.
        py::object fp_quant = py::module_::import("fp_quant");
        py::dict record;
        record["FPQuantLinear"] = fp_quant.attr("FPQuantLinear");
        record["FPQuantConfig"] = fp_quant.attr("FPQuantConfig");
        record["FPQuantDtype"] = fp_quant.attr("FPQuantDtype");
        bool pseudoquant = true;
        py::object cuda = py::module_::import("torch").attr("cuda");
        // Without CUDA, pseudoquant stays True. The device that is current at import time decides.
        // Capability (12, 0) gives False, and (9, 0) gives True.
        if (py::bool_(cuda.attr("is_available")())) {
          py::object device = cuda.attr("current_device")();
          py::object capability = cuda.attr("get_device_capability")(device);
          pseudoquant = !(capability[py::int_(0)].cast<int64_t>() >= 12);
        }
        record["pseudoquant"] = py::bool_(pseudoquant);
        record["replace_with_fp_quant_linear"] = fp_quant.attr("replace_with_fp_quant_linear");
        return record;
      },
      "The fp_quant pieces by name (FPQuantLinear, FPQuantConfig, FPQuantDtype, replace_with_fp_quant_linear) "
      "and 'pseudoquant': True unless the current CUDA device has compute capability 12 or above.");

  fp4.apply(
      [names, list_type](Call& c) -> py::object {
        py::object self = c.self(), model = c["model"], config = c["whittle_config"];
        // The packages and the pseudoquant flag come from this record, so the capability is read
        // when import_algorithm_packages runs.
        py::dict record = self.attr("import_algorithm_packages")();
        py::object Dtype = record["FPQuantDtype"];

        py::object forward_name = plixa::algorithms::read(config, "forward_dtype");
        py::object forward_dtype;
        // Values other than "mxfp4" and "nvfp4" are refused before any layer changes.
        if (forward_name.equal(py::str("mxfp4")))
          forward_dtype = Dtype.attr("MXFP4");
        else if (forward_name.equal(py::str("nvfp4")))
          forward_dtype = Dtype.attr("NVFP4");
        else
          throw py::value_error("Unsupported forward_dtype: " + py::str(forward_name).cast<std::string>());

        // One configuration is built per apply, and every swapped layer shares it.
        py::object fp_quant_linear_config = record["FPQuantConfig"](
            py::arg("pseudoquantization") = record["pseudoquant"], py::arg("forward_dtype") = forward_dtype,
            py::arg("forward_method") = "abs_max",
            py::arg("hadamard_group_size") = plixa::algorithms::read(config, "hadamard_group_size"),
            py::arg("backward_dtype") = Dtype.attr("BF16"));
        // fp_quant refuses a combination it cannot run (MXFP4 in groups of 16, ...) only when it builds a
        // layer; asked here, it refuses before any layer of the model has changed
        import("fp_quant.utils.config", "validate_config")(fp_quant_linear_config);

        py::object target_modules = plixa::algorithms::read(config, "target_modules");
        // An unset selection falls back to the same default that
        // get_model_dependent_hyperparameter_defaults reports for this model.
        if (target_modules.is_none())
          target_modules = self.attr("get_model_dependent_hyperparameter_defaults")(model, config);

        py::object linear_class = record["FPQuantLinear"];
        // map_targeted_nn_roots receives this callable together with the model and the selection,
        // and apply returns what map_targeted_nn_roots returns.
        py::object quantize_nn_module = make_method(
            "Fp4Quantizer._apply.<locals>.quantize_nn_module", "(attr_name, module, subpaths)",
            [names, linear_class, fp_quant_linear_config, list_type](Call& q) -> py::object {
              py::object attr_name = q["attr_name"], module = q["module"], subpaths = q["subpaths"];
              // `attr_name` may be None or a str. Anything else raises a type error before any
              // layer is swapped.
              if (!attr_name.is_none() && !py::isinstance<py::str>(attr_name))
                raise_type("attr_name", "str or None", attr_name);
              if (!py::type::handle_of(subpaths).is(list_type)) raise_type("subpaths", "list", subpaths);
              py::object swapper = names["linear_swapper"];
              // The layer function is looked up by name in this module, which is where
              // quantize_linear_layer_fp4 is registered.
              py::object quantize_layer = names["quantize_linear_layer_fp4"];
              // linear_swapper passes the layer function a copy: one dictionary serves every path
              py::dict kwargs;
              kwargs["fp_quant_linear_class"] = linear_class;
              kwargs["fp_quant_linear_config"] = fp_quant_linear_config;
              for (py::handle subpath : py::list(subpaths)) {
                // Each subpath is swapped separately, inside the same `module`.
                swapper(module, py::arg("quantize_linear_layer_fn") = quantize_layer, py::arg("path") = subpath,
                        py::arg("kwargs") = kwargs);
              }
              // The module is changed in place and returned as the same object.
              return module;
            },
            py::str("plixa_pro.algorithms.quantization.fp4"));

        py::object result = names["map_targeted_nn_roots"](quantize_nn_module, model, target_modules);
        // Cleanup runs once, after every targeted root has been swapped.
        names["safe_memory_cleanup"]();
        return result;
      },
      "Swaps every targeted torch.nn.Linear of `model` in place for an FPQuantLinear sharing one FP4 "
      "configuration (forward dtype and Hadamard group size from the configuration, abs-max scaling, bfloat16 "
      "backward; pseudo-quantized unless the CUDA device has compute capability 12 or above) and returns the "
      "model. target_modules None selects the model-dependent default.");

  py::object cls = fp4.finish();
  // save_fn is set on the finished class, so every instance shares it.
  cls.attr("save_fn") = names["SAVE_FUNCTIONS"].attr("save_before_apply");
}
