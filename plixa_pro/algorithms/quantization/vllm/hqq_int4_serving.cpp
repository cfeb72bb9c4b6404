// The HQQ int4 serving method for vLLM: loaded into a vLLM process, this module registers the
// quantization method "hqq_plixa_torchaoint4", under which vLLM serves checkpoints whose linear layers
// HQQ quantized to 4 bits on torch's int4 weight-only matrix kernels.
//
// Loading it changes vLLM's process-wide state, once and for good: "HqqPlixaMethod" joins the methods
// that take vLLM's second-generation weight loaders (WEIGHT_LOADER_V2_SUPPORTED), so that each
// parameter below loads its own share of a stored tensor, and HqqPlixaConfig is registered under the
// method name. A checkpoint selects the method by `quantization_config.quant_method` in its config.json
// (patch_quantization_name writes it).
//
// Per layer, vLLM drives an HqqPlixaMethod through create_weights (the checkpoint's entries W_q, zero,
// scale and 16 HQQ metadata entries become parameters), the loaders (HQQ's two-values-per-byte W_q is
// repacked into vLLM's GPTQ int32 packing along the input features, the only form vLLM can shard),
// process_weights_after_loading (once: the kernel-ready weight and (G, N, 2) bfloat16 scales and zeros)
// and apply (every forward: one int4 matrix multiply, the weight never dequantised).
//
// The int4 kernel evaluates w = (q - 8) * s + kz per group; HQQ stores w = (q - z) * s. So the codes q
// and scales s carry over unchanged and only the zero changes: kz = s * (8 - z). The codes are taken as
// stored rather than re-derived from dequantised weights, which in bfloat16 would only add rounding (and
// flip codes for zero points far from the code range).
//
// Devices: CUDA uses _convert_weight_to_int4pack (uint8 (N, K/2), 8 inner k-tiles) and
// _weight_int4pack_mm, which takes bfloat16 only; a CPU layer uses their CPU counterparts
// (_convert_weight_to_int4pack_for_cpu from int32 (N, K) codes, _weight_int4pack_mm_for_cpu), the CUDA
// operators having no CPU kernel. The scales and zeros have one layout, (G, N, 2), on both.
#include <ATen/cpu/Utils.h>

#include <algorithm>
#include <array>

#include "plixa_bridge/bridge.hpp"

namespace py = pybind11;
using namespace plixa::bridge;

namespace {

constexpr const char* kMethodName = "hqq_plixa_torchaoint4";
constexpr int64_t kInnerKTiles = 8;
// The group sizes torch's int4 kernels accept.
constexpr int64_t kGroupSizes[] = {32, 64, 128, 256};

// HQQ's per-layer bookkeeping entries: loaded into empty parameters and dropped.
constexpr const char* kIgnoreParameters[] = {
    "axis",    "channel_wise", "compute_dtype", "encoded_state_dict", "group_size",         "nbits",
    "offload_meta", "optimize", "packing",       "quant_scale",        "quant_zero",         "round_zero",
    "shape",   "stores_quant_config", "unpack_view_dtype", "view_as_float"};

// Bound at module init; kept for the process.
struct Shared {
  py::object torch;
  py::object safe_memory_cleanup;
  py::object log;  // plixa_logger
  py::object LinearBase;
  py::object UnquantizedLinearMethod;
  py::object gptq_pack;
  py::object error_loader;
  py::object module;  // this module: HqqPlixaMethod is looked up here when a layer asks for it
};
Shared* shared = nullptr;


// The data of a parameter (or any tensor attribute) as an at::Tensor.
at::Tensor tensor_of(py::handle holder, const char* attribute) {
  return tensor_arg(holder.attr(attribute), attribute);
}

int64_t int_attr(py::handle holder, const char* attribute) { return exact_int(holder.attr(attribute), attribute); }

// ---- conversion for the int4 kernel ------------------------------------------------------------------

struct KernelParams {
  at::Tensor codes;   // (N, K) int32, 0..15
  at::Tensor scales;  // (N, G)
  at::Tensor zeros;   // (N, G): the kernel's zero per group
};

// The kernel form of HQQ weights (N, K) with scales and zeros (N, G). The kernel zero is computed in
// float32 and rounded once to `dtype`.
KernelParams kernel_params(const at::Tensor& w, const at::Tensor& s, const at::Tensor& z, int64_t group_size,
                           int64_t bits, at::ScalarType dtype, at::Device device) {
  if (w.dim() != 2)
    throw py::value_error("The HQQ weights must be two-dimensional (out_features, in_features), got " +
                          std::to_string(w.dim()) + " dimensions.");
  if (group_size <= 0) throw py::value_error("group_size must be positive, got " + std::to_string(group_size) + ".");
  if (bits <= 0 || bits > 8) throw py::value_error("weight_bits must be from 1 to 8, got " + std::to_string(bits) + ".");
  int64_t n = w.size(0), k = w.size(1);
  if (k % group_size != 0)
    throw py::value_error("in_features (" + std::to_string(k) + ") must be a multiple of group_size (" +
                          std::to_string(group_size) + ").");
  std::vector<int64_t> grouped{n, k / group_size};
  if (s.sizes() != at::IntArrayRef(grouped) || z.sizes() != at::IntArrayRef(grouped))
    throw py::value_error("The HQQ scales and zeros must have the shape (" + std::to_string(n) + ", " +
                          std::to_string(k / group_size) + "), got " + c10::str(s.sizes()) + " and " +
                          c10::str(z.sizes()) + ".");
  KernelParams out;
  out.codes = w.to(device, at::kInt).clamp(0, (int64_t{1} << bits) - 1);
  at::Tensor s32 = s.to(device, at::kFloat), z32 = z.to(device, at::kFloat);
  double mid = static_cast<double>(int64_t{1} << (bits - 1));
  out.scales = s32.to(dtype);
  out.zeros = (s32 * mid - z32 * s32).to(dtype);
  return out;
}

// Two codes per byte along the input features: the even column in the high nibble.
at::Tensor pack_uint8(const at::Tensor& codes) {
  if (codes.size(1) % 2 != 0) throw py::value_error("Input dimension k_in must be even for uint8 packing.");
  using at::indexing::Slice;
  at::Tensor even = codes.index({Slice(), Slice(0, c10::nullopt, 2)});
  at::Tensor odd = codes.index({Slice(), Slice(1, c10::nullopt, 2)});
  return at::bitwise_or(at::bitwise_left_shift(even, 4), odd).to(at::kByte).contiguous();
}

// ---- loaders -------------------------------------------------------------------------------------------

// HQQ's stored W_q: high nibbles are the first half of the unpacked rows, low nibbles the second.
at::Tensor unpack_4bit_u8(py::handle self, const at::Tensor& w_q) {
  if (int_attr(self, "weight_bits") != 4) throw py::value_error("Unsupported quant bitsize (must be 4)");
  if (w_q.dim() != 2)
    throw py::value_error("The stored W_q must be two-dimensional, got " + std::to_string(w_q.dim()) + " dimensions.");
  if (w_q.scalar_type() != at::kByte)
    throw py::value_error(std::string("The stored W_q must be uint8 (two 4-bit values per byte), got ") +
                          c10::toString(w_q.scalar_type()) + ".");
  return at::cat({at::bitwise_right_shift(at::bitwise_and(w_q, 240), 4), at::bitwise_and(w_q, 15)}, 0);
}

// The stored W_q of a layer or sub-layer in the GPTQ int32 packing (K/8, N) that the base loaders shard:
// unpacked, shaped (out, in) with `rows` or `cols` fixed (-1 derives it), transposed and packed.
py::object gptq_repacked(py::handle self, py::handle loaded_weight, int64_t rows, int64_t cols) {
  at::Tensor unpacked = unpack_4bit_u8(self, tensor_arg(loaded_weight, "loaded_weight"));
  at::Tensor transposed = unpacked.reshape({rows, cols}).permute({1, 0});
  return shared->gptq_pack(py::cast(transposed), self.attr("weight_bits"), transposed.size(0), transposed.size(1));
}

// Parameter sizes as ints (shape entries), for the reshapes.
int64_t shape_at(py::handle self, int64_t dim) { return tensor_of(self, "data").size(dim); }

at::Tensor grouped(py::handle loaded_weight, int64_t rows, int64_t cols) {
  return tensor_arg(loaded_weight, "loaded_weight").reshape({rows, cols});
}

// vLLM's four loaders of a parameter class, in the order merged-column, row-parallel, qkv, column-parallel,
// with their docs: each brings the stored entry into the parameter's layout with
// `convert(self, loaded_weight, row_parallel)` and hands it to the base class's loader of the same name.
// The row-parallel loader gets all ranks' inputs, so only its entry is laid out by its rows.
template <class Convert>
void def_loaders(ClassBuilder& cls, const std::array<const char*, 4>& docs, Convert convert) {
  struct Loader {
    const char* name;
    const char* signature;
  };
  static constexpr Loader kLoaders[] = {{"load_merged_column_weight", "(self, loaded_weight, **kwargs)"},
                                        {"load_row_parallel_weight", "(self, loaded_weight)"},
                                        {"load_qkv_weight", "(self, loaded_weight, **kwargs)"},
                                        {"load_column_parallel_weight", "(self, loaded_weight)"}};
  for (size_t i = 0; i < std::size(kLoaders); ++i) {
    const char* name = kLoaders[i].name;
    bool row_parallel = i == 1;
    cls.def(name, kLoaders[i].signature, docs[i], [name, row_parallel, convert](Call& c) {
      py::object values = convert(c.self(), c["loaded_weight"], row_parallel);
      call_with(c.super().attr(name), py::make_tuple(values), c.var_kwargs());
    });
  }
}

// ---- the linear method ----------------------------------------------------------------------------------

int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

py::object new_empty(std::initializer_list<int64_t> shape, py::handle dtype) {
  py::tuple sizes(shape.size());
  size_t i = 0;
  for (int64_t s : shape) sizes[i++] = py::int_(s);
  // torch.empty honours the default device vLLM builds the model under (a Python device context)
  return shared->torch.attr("empty")(*sizes, py::arg("dtype") = dtype);
}

// torch's int4 packing takes a layer's output features in whole tiles: 16 on the CPU, 8 on CUDA (the two
// branches of process_weights). The features that count are this rank's, all sub-layers together: what
// the kernel is handed. Checked when the layer is built, on the device its weights are allocated on,
// rather than after its checkpoint has loaded, where the kernel would refuse it without naming it.
void check_output_tiles(py::handle layer, int64_t n, int64_t output_size) {
  at::Device device = tensor_arg(shared->torch.attr("empty")(0), "torch.empty(0)").device();
  int64_t tile = device.is_cpu() ? 16 : 8;
  if (n % tile == 0) return;
  py::object prefix = py::getattr(layer, "prefix", py::none());
  std::string name = py::isinstance<py::str>(prefix) && !prefix.cast<std::string>().empty()
                         ? "'" + prefix.cast<std::string>() + "'"
                         : "(unnamed " + std::string(py::str(py::type::handle_of(layer).attr("__name__"))) + ")";
  throw py::value_error("The HQQ int4 layer " + name + " has " + std::to_string(n) +
                        " output features on this tensor-parallel rank (output_size " + std::to_string(output_size) +
                        " in all); torch's int4 kernel on " + device.str() + " packs them in tiles of " +
                        std::to_string(tile) + ", so they must be a multiple of " + std::to_string(tile) + ".");
}

void process_weights(py::handle self, py::handle layer) {
  py::object config = self.attr("quant_config");
  int64_t k = int_attr(self, "input_size_per_partition"), n = int_attr(self, "output_size_per_partition");
  int64_t pack_factor = int_attr(config, "pack_factor"), bits = int_attr(config, "weight_bits");
  int64_t group_size = int_attr(config, "group_size");
  if (pack_factor <= 0 || bits <= 0 || pack_factor * bits != 32)
    throw py::value_error("pack_factor (" + std::to_string(pack_factor) + ") times weight_bits (" +
                          std::to_string(bits) + ") must be 32.");
  if (group_size <= 0) throw py::value_error("group_size must be positive, got " + std::to_string(group_size) + ".");
  at::Tensor w_q = tensor_of(layer.attr("W_q"), "data");
  at::Tensor scale = tensor_of(layer.attr("scale"), "data"), zero = tensor_of(layer.attr("zero"), "data");
  if (k % pack_factor != 0 || w_q.dim() != 2 || w_q.size(0) != k / pack_factor || w_q.size(1) != n)
    throw py::value_error("W_q must have the shape (" + std::to_string(k / pack_factor) + ", " + std::to_string(n) +
                          ") for " + std::to_string(k) + " inputs and " + std::to_string(n) + " outputs, got " +
                          c10::str(w_q.sizes()) + ".");
  at::Device device = w_q.device();

  at::Tensor packed, scales_and_zeros;
  {
    py::gil_scoped_release released;
    // GPTQ int32 words (K/8, N) -> codes (K, N): field i of word j is input row 8j + i; the mask drops
    // the sign bits that the arithmetic shift brings into the top field of a negative word
    at::Tensor shifts = at::arange(pack_factor, at::TensorOptions().dtype(at::kInt).device(device)) * bits;
    at::Tensor codes_kn = at::bitwise_and(at::bitwise_right_shift(w_q.unsqueeze(1), shifts.view({1, pack_factor, 1})),
                                          (int64_t{1} << bits) - 1)
                              .reshape({k, n});
    KernelParams params = kernel_params(codes_kn.t(), scale, zero, group_size, bits, at::kBFloat16, device);
    if (device.is_cpu()) {
      packed = at::_convert_weight_to_int4pack_for_cpu(params.codes.contiguous(), kInnerKTiles).contiguous();
      // vLLM's CPU attention runs on AMX tiles in bfloat16 when the CPU has them, but never asks Linux
      // for them: a process is granted them when oneDNN builds a bfloat16 GEMM, which vLLM does at load
      // for each unquantized linear layer over 1 MiB. These layers build none, so a model whose other
      // layers are all smaller (a small vocabulary) would die of SIGILL at its first attention. Asking
      // here, in each worker before it serves, covers that; it does nothing on a CPU without AMX.
      at::cpu::init_amx();
    } else {
      packed = at::_convert_weight_to_int4pack(pack_uint8(params.codes), kInnerKTiles).contiguous();
    }
    int64_t groups = k / group_size;
    scales_and_zeros = at::cat({params.scales.reshape({n, groups, 1}), params.zeros.reshape({n, groups, 1})}, -1)
                           .transpose(0, 1)
                           .contiguous()
                           .to(device, at::kBFloat16);
  }  // the unpacked codes and the per-row scales and zeros are released here
  layer.attr("kernel_weight_for_apply") = py::cast(packed);
  layer.attr("scales_and_zeros_for_kernel") = py::cast(scales_and_zeros);
  shared->safe_memory_cleanup();
}

at::Tensor apply(py::handle self, py::handle layer, const at::Tensor& x, const std::optional<at::Tensor>& bias) {
  at::Tensor weight = tensor_arg(getattr_fast(layer, PY_NAME("kernel_weight_for_apply")), "kernel_weight_for_apply");
  at::Tensor scales_and_zeros =
      tensor_arg(getattr_fast(layer, PY_NAME("scales_and_zeros_for_kernel")), "scales_and_zeros_for_kernel");
  int64_t group_size = exact_int(getattr_fast(getattr_fast(self, PY_NAME("quant_config")), PY_NAME("group_size")),
                                 "group_size");
  int64_t n = exact_int(getattr_fast(self, PY_NAME("output_size_per_partition")), "output_size_per_partition");
  int64_t k = exact_int(getattr_fast(self, PY_NAME("input_size_per_partition")), "input_size_per_partition");
  if (x.dim() == 0) throw py::value_error("x must have at least one dimension (the input features).");
  // the kernel would only say that the packed weight does not fit, in its own terms
  if (x.size(-1) != k)
    throw py::value_error("x has " + std::to_string(x.size(-1)) + " input features (its last dimension), but the "
                          "layer takes " + std::to_string(k) + ".");
  if (group_size <= 0 || x.size(-1) % group_size != 0)
    throw py::value_error("The input features (" + std::to_string(x.size(-1)) + ") must be a multiple of group_size (" +
                          std::to_string(group_size) + ").");

  py::gil_scoped_release released;
  at::Device device = weight.device();
  at::ScalarType dtype = x.scalar_type();
  // the CUDA kernel takes bfloat16 only, and bfloat16 is the CPU kernel's fast path: every input is
  // computed in bfloat16 and the result cast back
  // the kernels read the rows of x as one dense block: a view (a column slice, a transpose) is copied
  at::Tensor x_2d = x.to(device, at::kBFloat16).reshape({-1, x.size(-1)}).contiguous();
  at::Tensor sz = scales_and_zeros.to(device, at::kBFloat16);
  at::Tensor y = device.is_cpu() ? at::_weight_int4pack_mm_for_cpu(x_2d, weight, group_size, sz)
                                 : at::_weight_int4pack_mm(x_2d, weight.to(at::kInt), group_size, sz);
  std::vector<int64_t> shape(x.sizes().begin(), x.sizes().end() - 1);
  shape.push_back(n);
  y = y.reshape(shape);
  if (y.scalar_type() != dtype) y = y.to(dtype);
  if (bias) y.add_(bias->to(device, dtype));
  return y;
}

}  // namespace

PLIXA_MODULE(hqq_int4_serving, m) {
  m.doc() =
      "The vLLM quantization method 'hqq_plixa_torchaoint4': HQQ 4-bit checkpoints served on torch's int4 "
      "kernels. Importing it in the vLLM process registers the method.";
  shared = new Shared();
  shared->module = m;
  shared->torch = import("torch");
  shared->safe_memory_cleanup = import("plixa.engine.utils", "safe_memory_cleanup");
  shared->log = import("plixa.logging.logger", "plixa_logger");
  py::object linear = import("vllm.model_executor.layers.linear");
  py::object weight_loader_v2_supported = linear.attr("WEIGHT_LOADER_V2_SUPPORTED");
  shared->LinearBase = linear.attr("LinearBase");
  py::object LinearMethodBase = linear.attr("LinearMethodBase");
  shared->UnquantizedLinearMethod = linear.attr("UnquantizedLinearMethod");
  py::object register_quantization_config =
      import("vllm.model_executor.layers.quantization", "register_quantization_config");
  py::object QuantizationConfig = import("vllm.model_executor.layers.quantization.base_config", "QuantizationConfig");
  import("vllm.model_executor.layers.quantization.base_config", "QuantizeMethodBase");
  shared->gptq_pack = import("vllm.model_executor.layers.quantization.utils.quant_utils", "gptq_pack");
  py::object parameter = import("vllm.model_executor.parameter");
  py::object BasevLLMParameter = parameter.attr("BasevLLMParameter");
  py::object GroupQuantScaleParameter = parameter.attr("GroupQuantScaleParameter");
  py::object PackedvLLMParameter = parameter.attr("PackedvLLMParameter");

  // before any class exists: vLLM compares a layer method's class name with these entries
  weight_loader_v2_supported.attr("append")("HqqPlixaMethod");

  def_function(m, "error_loader", "(param, loaded_weight)",
               "The weight loader of HQQ parameters whose layer was created without one: refuses to load.",
               [](Call&) { throw py::value_error("No loader provided for HQQ parameter!"); });
  shared->error_loader = m.attr("error_loader");

  // ---- HqqPlixaConfig ----
  ClassBuilder config(m, "HqqPlixaConfig", {QuantizationConfig}, py::object(),
                      "Quantization configuration of HQQ 4-bit checkpoints served on torch's int4 kernels (vLLM "
                      "method 'hqq_plixa_torchaoint4'): bits, group size and axis of the checkpoint's HQQ "
                      "quantization, and the name fragments of layers left unquantized.");
  config.def(
      "__init__", "(self, weight_bits=4, group_size=64, axis=1, skip_modules=None)",
      "A configuration of `weight_bits` (4 only) in groups of `group_size` input features (32, 64, 128 or 256, "
      "the int4 kernel's) along `axis` (1 only: HQQ groups along the input features); the linear layers whose "
      "name contains an entry of `skip_modules` (a list of str, kept as given) stay unquantized.",
      [](Call& c) {
        py::object self = c.self();
        int64_t bits = exact_int(c["weight_bits"], "weight_bits");
        int64_t group_size = exact_int(c["group_size"], "group_size");
        int64_t axis = exact_int(c["axis"], "axis");
        py::object skip_modules = c["skip_modules"];
        if (!skip_modules.is_none() && !is_exact_list(skip_modules))
          raise_type("skip_modules", "list or None", skip_modules);
        c.super().attr("__init__")();
        if (bits != 4) throw py::value_error("Only 4-bit weight quantization is supported for HQQPlixaConfig.");
        if (std::find(std::begin(kGroupSizes), std::end(kGroupSizes), group_size) == std::end(kGroupSizes))
          throw py::value_error("group_size must be 32, 64, 128 or 256 (the group sizes of the int4 kernel), got " +
                                std::to_string(group_size) + ".");
        // the loaders read the stored groups as runs of input features, which is HQQ's axis 1
        if (axis != 1)
          throw py::value_error("axis must be 1 (HQQ groups along the input features), got " + std::to_string(axis) +
                                ".");
        self.attr("weight_bits") = c["weight_bits"];
        self.attr("group_size") = c["group_size"];
        self.attr("axis") = c["axis"];
        int64_t pack_factor = 32 / bits;
        self.attr("pack_factor") = py::int_(pack_factor);
        self.attr("skip_modules") = skip_modules.is_none() ? py::object(py::list()) : skip_modules;
        shared->log.attr("debug")("HqqPlixaConfig initialized: bits=" + std::to_string(bits) +
                                  ", group_size=" + std::to_string(group_size) + ", axis=" + std::to_string(axis) +
                                  ", pack_factor=" + std::to_string(pack_factor));
      });
  config.def_classmethod("get_name", "(cls)", "The method name the class is registered under in vLLM.",
                         [](Call&) { return py::str(kMethodName); });
  config.def_classmethod("get_supported_act_dtypes", "(cls)",
                         "The activation dtypes vLLM may run the quantized layers in (a new list).", [](Call&) {
                           py::list out;
                           out.append(shared->torch.attr("bfloat16"));
                           out.append(shared->torch.attr("float16"));
                           return out;
                         });
  config.def_classmethod("get_min_capability", "(cls)",
                         "The lowest GPU compute capability, in vLLM's form (80 for 8.0).",
                         [](Call&) { return py::int_(80); });
  config.def_classmethod("get_config_filenames", "(cls)",
                         "The files of a model directory vLLM reads the quantization configuration from (a new "
                         "list).",
                         [](Call&) {
                           py::list out;
                           out.append(py::str("quantize_config.json"));
                           out.append(py::str("config.json"));
                           return out;
                         });
  config.def_classmethod(
      "from_config", "(cls, config)",
      "A configuration from a checkpoint's quantization configuration (a dict): "
      "quant_config.weight_quant_params.{nbits, group_size, axis} and the top-level skip_modules (null: none).",
      [](Call& c) {
        py::object cls = c.self(), config = c["config"];
        if (!is_exact_dict(config)) raise_type("config", "dict", config);
        py::object wq_params = config[py::str("quant_config")][py::str("weight_quant_params")];
        py::object get_from_keys = cls.attr("get_from_keys");
        auto key = [](const char* name) {
          py::list keys;
          keys.append(py::str(name));
          return keys;
        };
        py::object bits = get_from_keys(wq_params, key("nbits"));
        py::object group_size = get_from_keys(wq_params, key("group_size"));
        py::object axis = get_from_keys(wq_params, key("axis"));
        py::object skip_modules = config[py::str("skip_modules")];
        return cls(bits, group_size, axis, skip_modules);
      });
  config.def("is_layer_skipped", "(self, prefix)",
             "Whether the layer named `prefix` stays unquantized: an entry of skip_modules occurs in it.",
             [](Call& c) {
               py::str prefix(exact_str(c["prefix"], "prefix"));
               for (py::handle entry : c.self().attr("skip_modules"))
                 if (py::bool_(prefix.attr("__contains__")(entry))) return true;
               return false;
             });
  config.def("get_quant_method", "(self, layer, prefix)",
             "The method of the layer `layer` named `prefix`: a new HqqPlixaMethod for a linear layer, an "
             "UnquantizedLinearMethod for a skipped one, None for any other layer.",
             [](Call& c) -> py::object {
               py::object self = c.self(), layer = c["layer"], prefix = c["prefix"];
               std::string name = exact_str(prefix, "prefix");
               if (!py::isinstance(layer, shared->LinearBase)) return py::none();
               if (py::bool_(self.attr("is_layer_skipped")(prefix))) {
                 shared->log.attr("debug")("Skipping HQQ quantization for layer: " + name);
                 return shared->UnquantizedLinearMethod();
               }
               return shared->module.attr("HqqPlixaMethod")(self);
             });
  py::object config_class = config.finish();
  m.attr("HqqPlixaConfig") = register_quantization_config(kMethodName)(config_class);

  // ---- parameters ----
  ClassBuilder empty(m, "HQQEmptyParameter", {BasevLLMParameter}, py::object(),
                     "Parameter for an HQQ metadata entry of a layer (axis, group size, bit count, ...): accepts "
                     "whatever is stored and keeps nothing.");
  for (const char* name : {"load_merged_column_weight", "load_qkv_weight"})
    empty.def(name, "(self, loaded_weight, **kwargs)", "Drops the stored entry.", [](Call&) {});
  for (const char* name : {"load_row_parallel_weight", "load_column_parallel_weight"})
    empty.def(name, "(self, loaded_weight)", "Drops the stored entry.", [](Call&) {});
  empty.finish();

  ClassBuilder weight(m, "HQQweightParameter", {PackedvLLMParameter}, py::object(),
                      "Parameter for an HQQ layer's 4-bit weights W_q, held in vLLM's GPTQ int32 packing (8 values "
                      "per word along the input features): each loader unpacks the stored HQQ bytes, repacks them "
                      "and lets vLLM take this rank's share.");
  weight.def("unpack_4bit_u8", "(self, w_q)",
             "The (2S, C) uint8 values 0..15 of a stored (S, C) uint8 W_q: the high nibbles, then the low nibbles.",
             [](Call& c) { return unpack_4bit_u8(c.self(), tensor_arg(c["w_q"], "w_q")); });
  weight.def("__init__", "(self, packed_factor, packed_dim, weight_bits, **kwargs)",
             "A weight parameter of `weight_bits` per value, `packed_factor` values per word along `packed_dim` "
             "(ints); the other keywords (data, input_dim, output_dim, weight_loader) go to vLLM's parameter.",
             [](Call& c) {
               py::object self = c.self();
               exact_int(c["packed_factor"], "packed_factor");
               exact_int(c["packed_dim"], "packed_dim");
               exact_int(c["weight_bits"], "weight_bits");
               call_with(c.super().attr("__init__"),
                         py::make_tuple(c["packed_factor"], c["packed_dim"], py::none()), c.var_kwargs());
               self.attr("weight_bits") = c["weight_bits"];
               py::object shape = self.attr("data").attr("shape");
               self.attr("input_shape") = py::object(shape[self.attr("input_dim")]).attr("__mul__")(c["packed_factor"]);
               self.attr("output_shape") = shape[self.attr("output_dim")];
             });
  def_loaders(weight,
              {"Loads one sub-layer's stored W_q (all its inputs) through vLLM's merged-column loader.",
               "Loads the layer's stored W_q (all ranks' inputs) and keeps this rank's input rows.",
               "Loads one of the query, key and value projections' stored W_q through vLLM's qkv loader.",
               "Loads a plain column-parallel layer's stored W_q (all outputs) and keeps this rank's output "
               "columns."},
              [](py::handle self, py::handle loaded_weight, bool row_parallel) {
                return row_parallel ? gptq_repacked(self, loaded_weight, int_attr(self, "output_shape"), -1)
                                    : gptq_repacked(self, loaded_weight, -1, int_attr(self, "input_shape"));
              });
  weight.finish();

  ClassBuilder scale(m, "HQQZeroScaleParameter", {GroupQuantScaleParameter}, py::object(),
                     "Parameter for an HQQ layer's zero points or scales, (output features, groups): each loader "
                     "brings the stored values into that layout and lets vLLM take this rank's share.");
  def_loaders(scale,
              {"Loads one sub-layer's stored zeros or scales through vLLM's merged-column loader.",
               "Loads the layer's stored zeros or scales (all ranks' groups) and keeps this rank's groups.",
               "Loads one of the query, key and value projections' stored zeros or scales through vLLM's qkv "
               "loader.",
               "Loads a plain column-parallel layer's stored zeros or scales (all outputs) and keeps this rank's "
               "rows."},
              [](py::handle self, py::handle loaded_weight, bool row_parallel) {
                return py::cast(row_parallel ? grouped(loaded_weight, shape_at(self, 0), -1)
                                             : grouped(loaded_weight, -1, shape_at(self, 1)));
              });
  scale.finish();

  // ---- HqqPlixaMethod ----
  py::tuple ignore_parameters(std::size(kIgnoreParameters));
  for (size_t i = 0; i < std::size(kIgnoreParameters); ++i) ignore_parameters[i] = py::str(kIgnoreParameters[i]);
  m.attr("ignore_parameters") = ignore_parameters;

  ClassBuilder method(m, "HqqPlixaMethod", {LinearMethodBase}, py::object(),
                      "vLLM linear method of one HQQ 4-bit layer: creates the checkpoint's parameters, converts "
                      "them once after loading for torch's int4 kernel, and computes the forward with it.");
  method.def("__init__", "(self, quant_config)", "The method of one layer under `quant_config` (an HqqPlixaConfig).",
             [](Call& c) { c.self().attr("quant_config") = c["quant_config"]; });
  method.def(
      "create_weights",
      "(self, layer, input_size_per_partition, output_partition_sizes, input_size, output_size, params_dtype, "
      "**extra_weight_attrs)",
      "Registers on `layer` the parameters the checkpoint's entries load into: W_q (int32, GPTQ-packed, "
      "(inputs/8, outputs)), zero and scale ((outputs, groups) in `params_dtype`) and one empty parameter per "
      "HQQ metadata entry, all with the `weight_loader` keyword (error_loader without one). Keeps the layer's "
      "sizes on this rank. Refuses with ValueError, naming the layer's prefix, a layer whose output features on "
      "this rank are not a multiple of the int4 kernel's tile (16 on the CPU, 8 on CUDA).",
      [ignore_parameters](Call& c) {
        py::object self = c.self(), layer = c["layer"];
        int64_t k = exact_int(c["input_size_per_partition"], "input_size_per_partition");
        py::object partitions = c["output_partition_sizes"];
        if (!is_exact_list(partitions))
          raise_type("output_partition_sizes", "list", partitions);
        exact_int(c["input_size"], "input_size");
        exact_int(c["output_size"], "output_size");
        int64_t n = 0;
        int64_t index = 0;
        for (py::handle size : partitions) {
          int64_t part = exact_int(size, "output_partition_sizes[" + std::to_string(index++) + "]");
          if (__builtin_add_overflow(n, part, &n)) throw py::value_error("output_partition_sizes overflow.");
        }
        check_output_tiles(layer, n, exact_int(c["output_size"], "output_size"));
        self.attr("output_size_per_partition") = py::int_(n);
        self.attr("input_size_per_partition") = c["input_size_per_partition"];
        py::object weight_loader = c.get("weight_loader", shared->error_loader);

        py::object config = self.attr("quant_config");
        int64_t group_size = int_attr(config, "group_size"), pack_factor = int_attr(config, "pack_factor");
        if (group_size <= 0) throw py::value_error("group_size must be positive, got " + std::to_string(group_size) + ".");
        if (pack_factor <= 0)
          throw py::value_error("pack_factor must be positive, got " + std::to_string(pack_factor) + ".");
        int64_t groups = floor_div(k, group_size);
        self.attr("scales_and_zp_size") = py::int_(groups);
        py::object params_dtype = c["params_dtype"];
        py::module_ module = py::reinterpret_borrow<py::module_>(shared->module);

        py::object qweight = module.attr("HQQweightParameter")(
            py::arg("data") = new_empty({floor_div(k, pack_factor), n}, shared->torch.attr("int32")),
            py::arg("input_dim") = 0, py::arg("output_dim") = 1, py::arg("packed_dim") = 0,
            py::arg("packed_factor") = config.attr("pack_factor"), py::arg("weight_bits") = config.attr("weight_bits"),
            py::arg("weight_loader") = weight_loader);
        py::object ZeroScale = module.attr("HQQZeroScaleParameter");
        layer.attr("register_parameter")("W_q", qweight);
        for (const char* name : {"zero", "scale"})
          layer.attr("register_parameter")(
              name, ZeroScale(py::arg("data") = new_empty({n, groups}, params_dtype), py::arg("input_dim") = 1,
                              py::arg("output_dim") = 0, py::arg("weight_loader") = weight_loader));
        py::object Empty = module.attr("HQQEmptyParameter");
        for (py::handle name : ignore_parameters)
          layer.attr("register_parameter")(
              name, Empty(py::arg("data") = shared->torch.attr("empty")(0), py::arg("weight_loader") = weight_loader));
      });
  method.def("_transform_hqq_to_torch_kernel_params",
             "(self, w_q_original_hqq_int_wt_form, hqq_scales, hqq_zeros, target_compute_dtype, target_device)",
             "The int4 kernel's form of HQQ weights (N, K) with values 0..15 and their (N, G) scales and zeros: "
             "(the codes packed two per byte, (N, K/2) uint8 with the even input in the high nibble; the scales; "
             "the kernel zeros scale * (8 - zero)), the last two in `target_compute_dtype`, all on "
             "`target_device`.",
             [](Call& c) {
               py::object config = c.self().attr("quant_config");
               KernelParams params = kernel_params(
                   tensor_arg(c["w_q_original_hqq_int_wt_form"], "w_q_original_hqq_int_wt_form"),
                   tensor_arg(c["hqq_scales"], "hqq_scales"), tensor_arg(c["hqq_zeros"], "hqq_zeros"),
                   int_attr(config, "group_size"), int_attr(config, "weight_bits"),
                   c["target_compute_dtype"].cast<at::ScalarType>(), c["target_device"].cast<at::Device>());
               return py::make_tuple(pack_uint8(params.codes), params.scales, params.zeros);
             });
  method.def("process_weights_after_loading", "(self, layer)",
             "Converts the loaded layer once for torch's int4 kernel: unpack the GPTQ-packed weights back to HQQ "
             "form, transform to the kernel's form, pack the weights for the kernel, prepare the scales and "
             "zeros. Sets layer.kernel_weight_for_apply and layer.scales_and_zeros_for_kernel ((groups, outputs, "
             "2) bfloat16); the checkpoint-form parameters stay.",
             [](Call& c) { process_weights(c.self(), c["layer"]); });
  method.def("apply", "(self, layer, x, bias=None)",
             "The layer's output for `x` (..., inputs): one int4 matrix multiply in bfloat16 on the kernel "
             "weight's device, shaped (..., outputs) and cast back to the dtype of `x`, plus `bias` when given.",
             [](Call& c) {
               py::object bias_obj = c["bias"];
               std::optional<at::Tensor> bias;
               if (!bias_obj.is_none()) bias = tensor_arg(bias_obj, "bias");
               return apply(c.self(), c["layer"], tensor_arg(c["x"], "x"), bias);
             });
  method.finish();
}
