// RingDistributedContext: while it is active, every scaled_dot_product_attention called in this
// thread runs as ring attention over the process group of a one-dimensional device mesh. Each
// process brings the queries, keys and values of its own share of the token sequence; the keys and
// values travel around the ring (torch's context-parallel ring, `_templated_ring_attention`), and
// every process gets the attention of its queries over the keys and values of all processes.
//
// It is a torch function mode rather than a patch of torch.nn.functional: a mode is per thread and
// reaches every call of the function, also through references taken before it was entered, and
// leaving it restores attention exactly. The ring runs on the device's own attention kernel that
// returns the log-sum-exp the ring merges with, so torch's process-wide context-parallel options
// (`_cp_options`: rotation method, float32 merging) govern CPU and CUDA alike.
#include "plixa_bridge/bridge.hpp"

namespace py = pybind11;
using namespace plixa::bridge;

namespace {

// The experimental context-parallel module; a torch without it still loads this module, and only
// running ring attention then fails.
LazyObject templated_ring_attention("torch.distributed.tensor.experimental._attention", "_templated_ring_attention");

struct Ops {
  py::object sdpa;       // torch.nn.functional.scaled_dot_product_attention
  py::object cpu;        // aten._scaled_dot_product_flash_attention_for_cpu
  py::object flash;      // aten._scaled_dot_product_flash_attention (CUDA, half precision)
  py::object efficient;  // aten._scaled_dot_product_efficient_attention (CUDA, other dtypes)
};
// Set once at module init (no Python in a static initializer); kept for the process.
Ops* ops = nullptr;

[[noreturn]] void raise_not_implemented(const std::string& message) {
  py::object error = import("builtins", "NotImplementedError")(message);
  py::set_error(py::type::of(error), error);
  throw py::error_already_set();
}

// One ring-attention call with the arguments of scaled_dot_product_attention. The tensors are laid
// out (batch, heads, tokens, head_dim), the tokens being this process's share.
py::object ring_attention(Call& c) {
  py::object query = c["query"], key = c["key"], value = c["value"];
  at::Tensor q = tensor_arg(query, "query");
  tensor_arg(key, "key");
  tensor_arg(value, "value");
  if (!c["attn_mask"].is_none())
    raise_not_implemented(
        "Ring attention takes no attention mask: each process holds only its share of the keys, which a "
        "mask over the whole sequence does not describe.");
  if (truth(c["enable_gqa"]))
    raise_not_implemented("Ring attention needs as many key and value heads as query heads (enable_gqa).");

  py::dict kwargs;
  kwargs["is_causal"] = c["is_causal"];
  kwargs["dropout_p"] = c["dropout_p"];
  kwargs["scale"] = c["scale"];
  py::object op;
  if (q.device().is_cpu()) {
    op = ops->cpu;
  } else if (q.device().is_cuda()) {
    at::ScalarType dtype = q.scalar_type();
    if (dtype == at::kHalf || dtype == at::kBFloat16) {
      op = ops->flash;
    } else {
      op = ops->efficient;
      kwargs["attn_bias"] = py::none();
      kwargs["compute_log_sumexp"] = py::bool_(true);  // the ring merges the shares by their log-sum-exp
    }
  } else {
    throw py::value_error("Ring attention runs on CPU or CUDA tensors, not on " + q.device().str() + ".");
  }
  py::tuple args = py::make_tuple(c["group"], 2, op, query, key, value);
  py::object result = call_with(templated_ring_attention.get(), args, kwargs);
  return item(result, py::int_(0));
}

}  // namespace

PLIXA_MODULE(ring_utils, m) {
  m.doc() = "RingDistributedContext: scaled-dot-product attention as ring attention over a device mesh.";
  ops = new Ops();
  ops->sdpa = import("torch.nn.functional", "scaled_dot_product_attention");
  py::object aten = import("torch").attr("ops").attr("aten");
  ops->cpu = aten.attr("_scaled_dot_product_flash_attention_for_cpu");
  ops->flash = aten.attr("_scaled_dot_product_flash_attention");
  ops->efficient = aten.attr("_scaled_dot_product_efficient_attention");

  def_function(
      m, "_ring_attention",
      "(group, query, key, value, attn_mask=None, dropout_p=0.0, is_causal=False, scale=None, enable_gqa=False)",
      "scaled_dot_product_attention of this process's share of the tokens as ring attention over `group`, a "
      "ProcessGroup (what RingDistributedContext runs in place of it).",
      ring_attention);
  py::object ring = m.attr("_ring_attention");

  py::object TorchFunctionMode = import("torch.overrides", "TorchFunctionMode");
  ClassBuilder context(
      m, "RingDistributedContext", {TorchFunctionMode}, py::object(),
      "Context manager under which every scaled_dot_product_attention of this thread is ring attention over "
      "the process group of `mesh` (a one-dimensional DeviceMesh): each process passes its own share of the "
      "token sequence and gets, for its queries, attention over the keys and values of all processes. Other "
      "operations run as usual; after the block attention is as before. Every process of the group must run "
      "the same attention calls with shares of the same shape. `whittle_config` is the run's configuration; "
      "torch's context-parallel options (`_cp_options`) set the rotation and the float32 merging.");

  context.def("__init__", "(self, mesh, whittle_config)", "A context over the process group of `mesh`.",
              [](Call& c) {
                py::object self = c.self();
                c.super().attr("__init__")();
                self.attr("mesh") = c["mesh"];
                self.attr("whittle_config") = c["whittle_config"];
                self.attr("group") = c["mesh"].attr("get_group")();
              });

  context.def("__torch_function__", "(self, func, types, args=(), kwargs=None)",
              "Runs scaled_dot_product_attention as ring attention and every other function unchanged.",
              [ring](Call& c) -> py::object {
                py::object func = c["func"];
                py::object kwargs = c["kwargs"];
                py::dict keywords = kwargs.is_none() ? py::dict() : py::dict(kwargs);
                py::tuple args(c["args"]);
                if (!func.is(ops->sdpa)) return call_with(func, args, keywords);
                py::list with_group;
                with_group.append(c.self().attr("group"));
                for (py::handle a : args) with_group.append(a);
                return call_with(ring, py::tuple(with_group), keywords);
              });
  context.finish();
}
