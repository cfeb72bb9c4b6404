// RingDistributer ("ring_attn"): one generation of a Flux or Wan pipeline computed by every process
// of the default process group at once. Every process holds the whole pipeline and draws the same
// noise; each computes the transformer on its own share of the token sequence, attention between
// the shares runs as ring attention (RingDistributedContext), and the shares of the output are
// gathered again, so every process returns the same result.
//
// The pieces, each usable on its own:
//   - sync_tensor: gathers the pieces of a tensor split along one dimension, in rank order;
//   - wrap_pipeline_call: the pipeline call draws one common seed for all processes when the caller
//     gives no generator;
//   - wrap_flux2d_transformer_forward: the Flux transformer's forward runs on this process's share
//     of the image and text tokens and of their ids;
//   - wrap_wan3d_transformer_forward: the Wan transformer's blocks run on this process's share; the
//     layers before the first block and after the last run on the whole sequence.
//
// Sharding needs every process to make the same collective calls with tensors of the same shapes.
// Whatever would make one process leave the lockstep is refused before the first collective, on
// every process alike: token counts that do not split evenly, a rank outside the world size, a
// device count that differs from the group's size. The three module functions install their
// wrappers for good (no disable) and stack over the wrappers of algorithms applied before, a
// cacher's above all.
//
// The algorithm's `_apply` installs the same wrappers through a RingHelper on the pipeline's helper
// stack, so that PlixaModel.destroy() (and `disable`) takes them off again. The helper also serves a
// resampler applied before the ring:
//   - Flux: the resampler rewrites the transformer's whole-sequence inputs for every stage (its first
//     latent, the position ids of the stage's grid), so the ring's cut must run on what it hands
//     on: the ring's forward goes beneath the resampler's, while the ring's pipeline call stays the
//     outermost, so that the seed it draws is the generator the resampler makes its first latent
//     with.
//   - A reduced stage may have a token count that does not split over the processes (3 x 3 cells
//     on two ranks). During a call of a pipeline that carries an enabled resampler, such a forward
//     (Flux) or block sequence (Wan) runs whole on every process instead, outside the ring: every
//     process sees the same shapes, so all take the same decision and stay in lockstep, and all
//     compute the same result. A call without one still refuses those counts.
//
// Device: the ring runs on the configuration's device kind. "cuda" is one machine with one process
// per visible GPU, process r on GPU r. "cpu" runs the same ring over a gloo group (one process per
// rank, any number): the mesh, the seed and the generator are then on the CPU and the world size is
// the group's size.
#include "plixa_pro/algorithms/frame.hpp"

#include <cstdint>
#include <limits>

namespace py = pybind11;
using namespace plixa::bridge;
using plixa::algorithms::Algorithm;
using plixa::algorithms::Declaration;
using plixa::algorithms::Hyperparameter;
using plixa::algorithms::ModuleNames;
using plixa::algorithms::read;

namespace {

const Declaration kRing =
    Declaration(
        "distributer", "ring_attn", "RingDistributer",
        "Distributes the generation of a Flux or Wan pipeline over all GPUs of the machine with ring attention. "
        "Each GPU stores only its own slice of the queries, keys and values and takes part in a ring exchange "
        "that lets every query attend to every key and value, which lowers the KV-cache and activation memory "
        "per GPU and raises the arithmetic intensity. Run one process per GPU with the default process group "
        "set up.")
        .references({{"Implementation", "https://docs.pytorch.org/tutorials/prototype/context_parallel.html"},
                     {"Paper", "https://arxiv.org/abs/2310.01889"}})
        .runs_on({"cuda"})
        .compatible({{"compiler", {"torch_compile"}},
                     {"cacher", {"auto", "taylor_auto"}},
                     {"quantizer", {"fp8"}},
                     {"factorizer", {"qkv_diffusers"}},
                     {"pruner", {"pad_token_trim"}},
                     {"resampler", {"bottleneck", "prores"}}})
        .hyperparameters(
            {Hyperparameter::boolean(
                 "convert_to_f32", true,
                 "Allowing intermediate computations in the attention mechanism to be upcast to 32-bit."),
             Hyperparameter::categorical("rotate_method", {"ALL_TO_ALL", "ALL_GATHER"}, "ALL_TO_ALL",
                                         "The method to use for rotating the computations.")})
        .imports({{"ConfigSpace", {"CategoricalHyperparameter"}},
                  {"diffusers", {"FluxTransformer2DModel", "WanTransformer3DModel"}},
                  {"plixa.config.hyperparameters", {"Boolean"}},
                  {"plixa.config.whittle_config", {"WhittleConfig", "WhittleConfigPrefixWrapper"}},
                  {"torch.distributed.device_mesh", {"DeviceMesh"}},
                  {"plixa_pro.algorithms.distributing", {"PlixaDistributer"}},
                  {"plixa_pro.algorithms.distributing.utils.ring_utils", {"RingDistributedContext"}}});

constexpr const char* kExperimentalAttention = "torch.distributed.tensor.experimental._attention";

// What the module reads of torch.distributed's functional collectives, bound at module init.
struct Collectives {
  py::object all_gather;             // all_gather_single (all_gather_tensor under its current name)
  py::object AsyncCollectiveTensor;  // what the gather returns until it is waited for
};
Collectives* collectives = nullptr;  // set once at module init, kept for the process

std::string text(py::handle value) { return py::str(value).cast<std::string>(); }

py::object default_group(const ModuleNames& names) {
  return names["dist"].attr("distributed_c10d").attr("_get_default_group")();
}

void check_world_size(int64_t world_size) {
  if (world_size < 1) throw py::value_error("world_size must be at least 1, got " + std::to_string(world_size) + ".");
}

// Raised at the forward, before anything else, on the process with a rank out of range.
void check_rank(int64_t rank, int64_t world_size) {
  if (rank < 0 || rank >= world_size)
    throw py::index_error("rank " + std::to_string(rank) + " is not in [0, " + std::to_string(world_size) +
                          "): there are only " + std::to_string(world_size) + " shares.");
}

// `dim` of a tensor with `ndim` dimensions as a non-negative index; IndexError as torch words it.
int64_t wrap_dim(int64_t dim, int64_t ndim, const std::string& name) {
  if (ndim == 0) throw py::value_error("`" + name + "` is a 0-dimensional tensor; it has no dimension to split.");
  if (dim < -ndim || dim >= ndim)
    throw py::index_error("Dimension out of range for `" + name + "` (expected to be in range of [" +
                          std::to_string(-ndim) + ", " + std::to_string(ndim - 1) + "], but got " +
                          std::to_string(dim) + ")");
  return dim < 0 ? dim + ndim : dim;
}

// This process's share of `value` along `dim`: piece `rank` of `world_size` equal pieces, a view.
// Every process sees the same shapes, so a count that does not split evenly is refused on all of
// them before any collective runs.
at::Tensor share(py::handle value, int64_t dim, const std::string& name, int64_t world_size, int64_t rank) {
  at::Tensor t = tensor_arg(value, name);
  int64_t d = wrap_dim(dim, t.dim(), name);
  int64_t tokens = t.size(d);
  if (tokens == 0 || tokens % world_size != 0)
    throw py::value_error("`" + name + "` has " + std::to_string(tokens) + " tokens along dimension " +
                          std::to_string(dim) + ", which do not split into " + std::to_string(world_size) +
                          " equal shares, one per process; use a token count that is a multiple of the "
                          "world size.");
  return t.chunk(world_size, d)[static_cast<size_t>(rank)];
}

// The gather of sync_tensor (see its docstring).
py::object sync(const ModuleNames& names, py::handle tensor, py::handle dim_value, py::handle group) {
  int64_t dim = exact_int(dim_value, "dim");
  at::Tensor piece = tensor_arg(tensor, "tensor");
  wrap_dim(dim, piece.dim(), "tensor");
  // the member count is the gathered size over the piece's: a piece must hold something
  if (piece.numel() == 0) throw py::value_error("sync_tensor needs a piece with at least one element.");
  at::Tensor x = piece.transpose(0, dim).contiguous();

  py::object g = group.is_none() ? default_group(names) : py::reinterpret_borrow<py::object>(group);
  py::object pg = py::isinstance(g, names["dist"].attr("ProcessGroup")) ? g : g.attr("get_group")();

  std::vector<int64_t> shape(x.sizes().begin(), x.sizes().end());
  at::Tensor flat = x.flatten();
  int64_t piece_numel = flat.numel();
  py::object gathered = collectives->all_gather(flat, 0, pg);
  // the functional collective returns a tensor subclass that waits for the data at its first use;
  // callers get the plain, completed tensor that wait() gives
  if (py::isinstance(gathered, collectives->AsyncCollectiveTensor)) gathered = gathered.attr("wait")();
  at::Tensor whole = gathered.cast<at::Tensor>();
  shape[0] *= whole.numel() / piece_numel;
  return py::cast(whole.reshape(shape).transpose(0, dim));
}

// Calls `fn(*args, **kwargs)` inside a fresh RingDistributedContext(mesh, config); the context is
// left when the call returns or raises.
py::object in_ring(const ModuleNames& names, py::handle mesh, py::handle config, py::handle fn, const py::tuple& args,
                   const py::dict& kwargs) {
  return with_context(names["RingDistributedContext"](mesh, config), [&] { return call_with(fn, args, kwargs); });
}

// ---- the seed-synchronised pipeline call --------------------------------------------------------

// One call of a wrapped pipeline (`original`): without a `generator` keyword, every process draws a
// candidate seed, the candidates are gathered and all processes seed their generator with rank 0's,
// offset into the top half of the 64-bit range. `kwargs` is the call's own dictionary (a Call's
// var_kwargs): it is changed, the caller's stays as it was.
py::object seed_synced_call(const ModuleNames& names, py::handle original, int64_t world_size,
                            const std::string& device_type, const py::tuple& args, py::dict kwargs) {
  py::object rank = kwargs.contains("rank") ? kwargs.attr("pop")("rank") : names["dist"].attr("get_rank")();
  if (kwargs.contains("generator")) return call_with(original, args, kwargs);

  py::object torch = names["torch"];
  py::str device(device_type == "cuda" ? "cuda:" + text(rank) : device_type);
  py::object candidate =
      torch.attr("randint")(0, std::numeric_limits<int64_t>::max(), py::make_tuple(1),
                            py::arg("dtype") = torch.attr("int64"), py::arg("device") = device);
  py::object gathered = names["sync_tensor"](candidate, 0, py::none());
  at::Tensor first = gathered.cast<at::Tensor>().chunk(world_size, 0)[0];
  if (first.numel() != 1)
    throw py::value_error("The process group holds more processes (" +
                          std::to_string(gathered.cast<at::Tensor>().numel()) + ") than the world_size (" +
                          std::to_string(world_size) + ") the pipeline call was wrapped for.");
  // rank 0's candidate (0 <= c < 2**63 - 1) minus the int64 minimum: the seed has its top bit set
  uint64_t seed = static_cast<uint64_t>(first.item<int64_t>()) + (uint64_t{1} << 63);
  kwargs["generator"] = torch.attr("Generator")(py::arg("device") = device).attr("manual_seed")(py::int_(seed));
  return call_with(original, args, kwargs);
}

// ---- Flux ----------------------------------------------------------------------------------------

struct RingSetup {
  int64_t world_size;
  int64_t rank;
  py::object mesh;
  py::object config;
};

// The ring a transformer wrapper is installed for, read from its call and checked once at install.
RingSetup ring_setup(Call& c) {
  RingSetup ring{exact_int(c["world_size"], "world_size"), exact_int(c["rank"], "rank"), c["mesh"],
                 c["whittle_config"]};
  check_world_size(ring.world_size);
  return ring;
}

// Whether `value` (None counts as splitting) has a non-zero token count along `dim` that splits into
// `world_size` equal shares. Raises as `share` does for what is no tensor or has no such dimension.
bool splits(py::handle value, int64_t dim, const std::string& name, int64_t world_size) {
  if (value.is_none()) return true;
  at::Tensor t = tensor_arg(value, name);
  int64_t tokens = t.size(wrap_dim(dim, t.dim(), name));
  return tokens != 0 && tokens % world_size == 0;
}

// A forward's output as the wrapper returns it: a tuple of `sample` and the output's other items.
py::object with_sample(py::handle sample, py::handle output) {
  py::list result;
  result.append(sample);
  for (py::handle rest : item(output, py::slice(py::int_(1), py::none(), py::none()))) result.append(rest);
  return py::tuple(result);
}

// One forward of `model` (whose `inner_forward` is the forward it had) with the arguments of `c`.
// With `may_run_whole` (a resampled call), a call whose token counts do not all split runs whole,
// outside the ring; otherwise those counts raise.
py::object flux_forward(const ModuleNames& names, const RingSetup& ring, py::handle model, Call& c,
                        bool may_run_whole) {
  check_rank(ring.rank, ring.world_size);
  bool whole = may_run_whole && !(splits(c["hidden_states"], 1, "hidden_states", ring.world_size) &&
                                   splits(c["encoder_hidden_states"], 1, "encoder_hidden_states", ring.world_size) &&
                                   splits(c["img_ids"], 0, "img_ids", ring.world_size) &&
                                   splits(c["txt_ids"], 0, "txt_ids", ring.world_size));
  auto cut = [&](const char* name, int64_t dim) -> py::object {
    py::object value = c[name];
    if (value.is_none() || whole) return value;
    return py::cast(share(value, dim, name, ring.world_size, ring.rank));
  };
  py::object hidden_states = cut("hidden_states", 1);
  py::object encoder_hidden_states = cut("encoder_hidden_states", 1);
  py::object img_ids = cut("img_ids", 0);
  py::object txt_ids = cut("txt_ids", 0);

  py::list positional;
  positional.append(hidden_states);
  positional.append(encoder_hidden_states);
  for (py::handle a : c.var_args()) positional.append(a);
  py::dict keywords;
  keywords["img_ids"] = img_ids;
  keywords["txt_ids"] = txt_ids;
  for (auto kw : c.var_kwargs()) keywords[kw.first] = kw.second;

  py::object inner = model.attr("inner_forward");
  if (whole) {
    py::object output = call_with(inner, py::tuple(positional), keywords);
    return with_sample(item(output, py::int_(0)), output);
  }
  py::object output = in_ring(names, ring.mesh, ring.config, inner, py::tuple(positional), keywords);
  py::object sample = names["sync_tensor"](item(output, py::int_(0)), -2, default_group(names));
  return with_sample(sample, output);
}

// ---- Wan -----------------------------------------------------------------------------------------

// The rotary embedding's share. A single tensor has its tokens on dimension -2; the pair (cos, sin)
// that diffusers' Wan transformer passes has them on dimension 1 of each element, laid out
// (batch, tokens, heads, head_dim) like the queries it rotates.
py::object cut_rotary(py::handle rotary, int64_t world_size, int64_t rank) {
  if (rotary.is_none()) return py::none();
  if (is_tensor(rotary)) return py::cast(share(rotary, -2, "rotary_emb", world_size, rank));
  if (!py::isinstance<py::tuple>(rotary) && !py::isinstance<py::list>(rotary))
    raise_type("rotary_emb", "a tensor or a sequence of tensors", rotary);
  py::list parts;
  int64_t index = 0;
  for (py::handle element : rotary) {
    std::string name = "rotary_emb[" + std::to_string(index++) + "]";
    parts.append(element.is_none() ? py::object(py::none())
                                   : py::cast(share(element, 1, name, world_size, rank)));
  }
  if (py::isinstance<py::list>(rotary)) return std::move(parts);
  return py::tuple(parts);
}

// Whether the tokens of a block sequence's input split: `hidden_states` along -2 and the rotary
// embedding as cut_rotary cuts it (a value cut_rotary refuses counts as splitting: it raises there).
bool wan_splits(py::handle hidden_states, py::handle rotary, int64_t world_size) {
  if (!splits(hidden_states, -2, "hidden_states", world_size)) return false;
  if (rotary.is_none()) return true;
  if (is_tensor(rotary)) return splits(rotary, -2, "rotary_emb", world_size);
  if (!py::isinstance<py::tuple>(rotary) && !py::isinstance<py::list>(rotary)) return true;
  int64_t index = 0;
  for (py::handle element : rotary)
    if (!splits(element, 1, "rotary_emb[" + std::to_string(index++) + "]", world_size)) return false;
  return true;
}

struct BlockPlace {
  int64_t layer_id;
  int64_t num_layers;
};

// One forward of `block` with the arguments of `c`. `whole`: the block sequence runs whole on every
// process this time (decided at the first block for all of them), outside the ring and without the
// gather.
py::object wan_block_forward(const ModuleNames& names, const RingSetup& ring, const BlockPlace& place,
                             py::handle block, Call& c, bool whole) {
  check_rank(ring.rank, ring.world_size);
  if (whole) {
    py::object forward = py::getattr(block, "compiled_forward", py::none());
    if (forward.is_none()) forward = block.attr("original_forward");
    return forward(c["hidden_states"], c["encoder_hidden_states"], c["temb"], c["rotary_emb"]);
  }
  py::object hidden_states = c["hidden_states"];
  if (place.layer_id == 0)
    hidden_states = py::cast(share(hidden_states, -2, "hidden_states", ring.world_size, ring.rank));
  py::object rotary_emb = cut_rotary(c["rotary_emb"], ring.world_size, ring.rank);

  // Per-token modulation (Wan 2.2's per-token timesteps: temb of shape (batch, tokens, 6, dim))
  // follows the tokens; the usual (batch, 6, dim) applies to every token and stays whole.
  py::object temb = c["temb"];
  if (is_tensor(temb)) {
    at::Tensor t = temb.cast<at::Tensor>();
    at::Tensor h = tensor_arg(hidden_states, "hidden_states");
    int64_t local = h.size(wrap_dim(-2, h.dim(), "hidden_states"));
    if (t.dim() == 4 && t.size(1) % ring.world_size == 0 && t.size(1) / ring.world_size == local)
      temb = py::cast(share(temb, 1, "temb", ring.world_size, ring.rank));
  }

  py::object forward = py::getattr(block, "compiled_forward", py::none());
  if (forward.is_none()) forward = block.attr("original_forward");
  hidden_states = in_ring(names, ring.mesh, ring.config, forward,
                          py::make_tuple(hidden_states, c["encoder_hidden_states"], temb, rotary_emb), py::dict());
  if (place.layer_id == place.num_layers - 1)
    hidden_states = names["sync_tensor"](hidden_states, -2, default_group(names));
  return hidden_states;
}

// What binding a replaced forward as `inner_forward` gives. A callable that was found on the
// module's instance (`on_instance`: a user's own function put there to count or time runs, a cache
// helper's layer) is what calling the module runs, already bound: it is kept as it is, since binding
// a plain function there would pass the module as an extra first argument. Otherwise a callable whose
// type has `__get__` is bound to `target` as a descriptor, and one without it (a bound method) is kept.
py::object bind_to(py::handle previous, py::handle target, bool on_instance) {
  py::object cls = py::type::of(previous);
  if (on_instance || !py::hasattr(cls, "__get__")) return py::reinterpret_borrow<py::object>(previous);
  return previous.attr("__get__")(target);
}

// Whether `callable` is the object's own `forward` (in its instance __dict__) as it stands now.
bool own_forward(py::handle obj, py::handle callable) {
  std::optional<py::object> own = find_own(obj, py::str("forward"));
  return own && own->is(callable);
}

py::object bound_to(py::handle fn, py::handle obj) { return fn.attr("__get__")(obj); }

// ---- the helper ----------------------------------------------------------------------------------

constexpr const char* kModuleName = "plixa_pro.algorithms.distributing.ring";

// Removes obj.<name> when the object's own value is still `value`, the one the helper set; what
// someone put there since stays.
void remove_own(py::handle obj, const char* name, py::handle value) {
  std::optional<py::object> own = find_own(obj, py::str(name));
  if (own && own->is(value)) py::delattr(obj, name);
}

// Runs `fn` with the helper's `_resampled` mark set to `resampled`; the mark before is put back
// also when `fn` raises.
template <class F>
py::object marked(py::handle helper, bool resampled, F&& fn) {
  py::object previous = py::getattr(helper, "_resampled", py::bool_(false));
  helper.attr("_resampled") = py::bool_(resampled);
  py::object result;
  try {
    result = fn();
  } catch (...) {
    helper.attr("_resampled") = previous;
    throw;
  }
  helper.attr("_resampled") = previous;
  return result;
}

// The Flux transformer's layer. It goes beneath an enabled resampler's forward layer: the resampler
// is switched off while the ring's layer goes on and switched on again after, so its layer is
// installed anew over the ring's.
void enable_flux(py::handle self) {
  py::object pipe = self.attr("pipe"), transformer = self.attr("transformer");
  py::object resampler = enabled_helper(pipe, "resampling_helper");
  if (!resampler.is_none()) resampler.attr("disable")();
  // what the transformer's own forward is before the ring's layer goes over it
  std::optional<py::object> own_before = find_own(transformer, py::str("forward"));
  try {
    enable_wrapper(self, "_forward_wrapper", "forward_call", transformer, "forward",
                   bound_to(self.attr("_forward_fn"), self));
  } catch (...) {
    if (!resampler.is_none()) resampler.attr("enable")();
    throw;
  }
  if (!resampler.is_none()) resampler.attr("enable")();
  py::object cache_helper = py::getattr(pipe, "cache_helper", py::none());
  py::object forward_call = self.attr("forward_call");
  py::object inner = bind_to(forward_call, cache_helper.is_none() ? transformer : cache_helper,
                             own_before && own_before->is(forward_call));
  transformer.attr("inner_forward") = inner;
  self.attr("_inner_forward") = inner;
}

void disable_flux(py::handle self) {
  py::object transformer = self.attr("transformer");
  disable_wrapper(self, "_forward_wrapper", transformer, "forward");
  remove_own(transformer, "inner_forward", self.attr("_inner_forward"));
  self.attr("_inner_forward") = py::none();
}

// The Wan blocks' layers: a layer that is still reachable on its block goes back on where it stands;
// otherwise a new one goes over what the block's forward is now, which becomes its
// `original_forward`.
void enable_wan(py::handle self) {
  py::list blocks = self.attr("_blocks"), functions = self.attr("_block_fns"), layers = self.attr("_block_wrappers");
  for (size_t i = 0; i < py::len(blocks); ++i) {
    py::object block = blocks[i], layer = layers[i];
    if (layer.is_none() || !reinstate(block, "forward", layer)) {
      layer = wrap_callable(bound_to(functions[i], self), block.attr("forward"));
      install(block, "forward", layer);
      layers[i] = layer;
    }
    block.attr("original_forward") = layer.attr("__wrapped__");
  }
}

void disable_wan(py::handle self) {
  py::list blocks = self.attr("_blocks"), layers = self.attr("_block_wrappers");
  for (size_t i = 0; i < py::len(blocks); ++i) {
    py::object block = blocks[i], layer = layers[i];
    if (layer.is_none()) continue;
    uninstall(block, "forward", layer);
    remove_own(block, "original_forward", layer.attr("__wrapped__"));
  }
}

}  // namespace

PLIXA_MODULE(ring, m) {
  m.doc() = "The ring-attention distributer of Flux and Wan pipelines, with its pipeline and transformer wrappers.";
  m.attr("torch") = import("torch");
  m.attr("dist") = import("torch.distributed");
  m.attr("functools") = import("functools");
  collectives = new Collectives();
  py::object functional = import("torch.distributed._functional_collectives");
  collectives->all_gather = py::hasattr(functional, "all_gather_single") ? functional.attr("all_gather_single")
                                                                         : functional.attr("all_gather_tensor");
  collectives->AsyncCollectiveTensor = functional.attr("AsyncCollectiveTensor");

  Algorithm algorithm(m, kRing);
  ModuleNames names = algorithm.names();

  // `ring_attention`: torch's experimental context-parallel attention, None when this torch lacks it
  // (the module loads all the same). It pulls in DTensor and flex attention, seconds of imports that
  // choosing an algorithm or listing the configuration space must not cost, so it is bound at its
  // first use, like the hyperparameter library and diffusers (the frame's `__getattr__` below).
  py::object frame_getattr = py::getattr(m, "__getattr__", py::none());
  def_function(m, "__getattr__", "(name)",
               "Binds a name imported on first use: `ring_attention` (torch's experimental context-parallel "
               "attention module, None when torch lacks it), the hyperparameter library's and diffusers' classes.",
               [m, frame_getattr](Call& c) -> py::object {
                 py::object name = c["name"];
                 if (text(name) == "ring_attention") {
                   py::object value = py::none();
                   try {
                     value = import(kExperimentalAttention);
                   } catch (py::error_already_set& e) {
                     if (!e.matches(import("builtins", "ImportError"))) throw;
                   }
                   py::setattr(m, "ring_attention", value);
                   return value;
                 }
                 if (frame_getattr.is_none())
                   throw py::attribute_error("module '" + text(m.attr("__name__")) + "' has no attribute " +
                                             py::repr(name).cast<std::string>());
                 return frame_getattr(name);
               });

  def_function(
      m, "sync_tensor", "(tensor, dim, group)",
      "Gathers the pieces of a tensor split along `dim` over the processes of `group` (a ProcessGroup, None for "
      "the default group, or an object whose get_group() gives one, such as a one-dimensional DeviceMesh): "
      "every process passes its piece, all of the same shape, and gets the whole tensor, the pieces joined "
      "along `dim` in rank order. The result is a view of the gathered buffer. A collective: every process of "
      "the group must call it at the same point.",
      [names](Call& c) { return sync(names, c["tensor"], c["dim"], c["group"]); });

  def_function(m, "_seed_synced_call", "(_pipe_call, _world_size, _device_type, *args, **kwargs)",
               "One call of a pipeline wrapped by wrap_pipeline_call.",
               [names](Call& c) {
                 int64_t world_size = exact_int(c["_world_size"], "world_size");
                 std::string device_type = exact_str(c["_device_type"], "device_type");
                 return seed_synced_call(names, c["_pipe_call"], world_size, device_type, c.var_args(),
                                         c.var_kwargs());
               });

  def_function(
      m, "wrap_pipeline_call", "(model, world_size, *, device_type='cuda')",
      "Wraps the pipeline's call so that every process of the default group draws the same noise: a call "
      "without a `generator` keyword gathers one candidate seed per process and passes a generator seeded "
      "with rank 0's candidate plus 2**63, on the device 'cuda:<rank>' ('cpu' with device_type 'cpu'). A "
      "`rank` keyword is taken off the call and names the rank (the CUDA device index) in place of the "
      "group's; a call with `generator` (even None) passes through without a collective. `world_size` is "
      "the number of processes (an int of at least 1). The wrapper stays installed over what the pipeline's "
      "call was; pipe(...) reaches it.",
      [names, m](Call& c) {
        int64_t world_size = exact_int(c["world_size"], "world_size");
        std::string device_type = exact_str(c["device_type"], "device_type");
        check_world_size(world_size);
        if (device_type != "cuda" && device_type != "cpu")
          throw py::value_error("device_type is 'cuda' or 'cpu', got '" + device_type + "'.");
        py::object model = c["model"];
        py::object original = model.attr("__call__");
        py::object call = names["functools"].attr("partial")(m.attr("_seed_synced_call"), original,
                                                              py::int_(world_size), py::str(device_type));
        install(model, "__call__", wrap_callable(call, original));
      });

  def_function(
      m, "wrap_flux2d_transformer_forward", "(model, world_size, whittle_config, rank, mesh, cache_helper=None)",
      "Makes a Flux transformer's forward run on this process's share: `hidden_states` and "
      "`encoder_hidden_states` are cut into `world_size` equal shares along their token dimension (1), "
      "`img_ids` and `txt_ids` along 0, and share `rank` goes to the forward the model had (kept as "
      "`inner_forward`: a forward found on the model's instance as it is, else bound to the model, or to "
      "`cache_helper` when one is given, when it binds) inside a "
      "RingDistributedContext(mesh, whittle_config); the output sample is gathered over the default group "
      "and the result is a tuple of it and the other output items. Token counts that do not split evenly "
      "raise ValueError naming the tensor, on every process before any collective.",
      [names](Call& c) {
        RingSetup ring = ring_setup(c);
        py::object model = c["model"], cache_helper = c["cache_helper"];
        py::object previous = model.attr("forward");
        py::object inner =
            bind_to(previous, cache_helper.is_none() ? model : cache_helper, own_forward(model, previous));
        py::object new_forward = make_method(
            "wrap_flux2d_transformer_forward.<locals>.new_forward",
            "(self, hidden_states, encoder_hidden_states=None, img_ids=None, txt_ids=None, *args, **kwargs)",
            [names, ring](Call& call) { return flux_forward(names, ring, call.self(), call, false); },
            py::str("plixa_pro.algorithms.distributing.ring"));
        install(model, "forward", wrap_callable(bound_to(new_forward, model), previous));
        model.attr("inner_forward") = inner;
      });

  def_function(
      m, "wrap_wan3d_transformer_forward", "(model, world_size, whittle_config, rank, mesh)",
      "Makes the blocks of a Wan transformer (`model.blocks`) run on this process's share of the tokens: the "
      "first block keeps share `rank` of `world_size` of `hidden_states` (dimension -2), every block the "
      "matching share of `rotary_emb` (a tensor: dimension -2; diffusers' (cos, sin) pair: dimension 1 of "
      "each) and runs the forward it had (kept as `original_forward`; a `compiled_forward` set on the block "
      "later wins) inside a RingDistributedContext(mesh, whittle_config), and the last block gathers the "
      "tokens over the default group. Token counts that do not split evenly raise ValueError naming the "
      "tensor, on every process before any collective.",
      [names](Call& c) {
        RingSetup ring = ring_setup(c);
        py::object blocks = c["model"].attr("blocks");
        int64_t layer_id = 0;
        const int64_t num_layers = static_cast<int64_t>(py::len(blocks));
        for (py::handle block : blocks) {
          BlockPlace place{layer_id++, num_layers};
          py::object original = block.attr("forward");
          py::object block_forward = make_method(
              "wrap_wan3d_transformer_forward.<locals>.block_forward",
              "(self, hidden_states, encoder_hidden_states, temb, rotary_emb)",
              [names, ring, place](Call& call) {
                return wan_block_forward(names, ring, place, call.self(), call, false);
              },
              py::str("plixa_pro.algorithms.distributing.ring"));
          block.attr("original_forward") = original;
          install(block, "forward", wrap_callable(bound_to(block_forward, block), original));
        }
      });

  // ---- the helper the algorithm attaches ---------------------------------------------------------

  ClassBuilder helper(
      m, "RingHelper", {}, py::object(),
      "The ring on one Flux or Wan pipeline, as the algorithm attaches it (`ring_helper`): the seed-synchronised "
      "pipeline call of wrap_pipeline_call and the transformer wrappers of wrap_flux2d_transformer_forward or "
      "wrap_wan3d_transformer_forward, as layers that `disable` takes off and `enable` puts back. A Flux "
      "forward goes beneath an enabled resampler's, so that the ring cuts the inputs the resampler rewrites "
      "for each stage; during a call of a pipeline that carries an enabled `resampling_helper`, a forward "
      "(Flux) or block sequence (Wan) whose tokens do not split evenly runs whole on every process. Disabled "
      "after construction.");

  helper.def(
      "__init__", "(self, pipe, world_size, whittle_config, rank, mesh, device_type='cuda')",
      "A disabled helper for `pipe` (with a Flux or Wan `transformer`; ValueError otherwise): `world_size` "
      "shares (an int of at least 1), this process's share `rank` (in [0, world_size)), the ring's `mesh` "
      "and the configuration (`whittle_config`) of its RingDistributedContext, and the device kind of the "
      "seed ('cuda' or 'cpu').",
      [names](Call& c) {
        py::object self = c.self(), pipe = c["pipe"];
        py::object transformer = pipe.attr("transformer");
        bool flux = py::isinstance(transformer, names["FluxTransformer2DModel"]);
        if (!flux && !py::isinstance(transformer, names["WanTransformer3DModel"]))
          throw py::value_error("Unsupported transformer type: " + text(py::type::of(transformer)));
        int64_t world_size = exact_int(c["world_size"], "world_size");
        check_world_size(world_size);
        int64_t rank = exact_int(c["rank"], "rank");
        check_rank(rank, world_size);
        std::string device_type = exact_str(c["device_type"], "device_type");
        if (device_type != "cuda" && device_type != "cpu")
          throw py::value_error("device_type is 'cuda' or 'cpu', got '" + device_type + "'.");
        RingSetup ring{world_size, rank, c["mesh"], c["whittle_config"]};

        self.attr("pipe") = pipe;
        self.attr("transformer") = transformer;
        self.attr("world_size") = py::int_(world_size);
        self.attr("rank") = py::int_(rank);
        self.attr("device_type") = py::str(device_type);
        self.attr("enabled") = py::bool_(false);
        self.attr("_resampled") = py::bool_(false);
        self.attr("_flux") = py::bool_(flux);
        // The mesh and the configuration stay in the wrappers' functions: a deep copy of the
        // pipeline shares them (it runs on the same process group), and copies only the helper.
        //
        // How a forward learns that it serves a resampled stage: the pipeline call, the outermost
        // layer, marks the helper (`_resampled`) for the duration of the call when the pipeline
        // carries an enabled `resampling_helper` at that moment; the transformer layers read the mark.
        // A forward outside a pipeline call is never resampled.
        self.attr("pipe_call") = pipe.attr("__call__");
        self.attr("_call_fn") = make_method(
            "RingHelper._wrapped_pipe_call", "(self, *args, **kwargs)",
            [names, world_size, device_type](Call& call) {
              py::object helper = call.self();
              bool resampled = !enabled_helper(helper.attr("pipe"), "resampling_helper").is_none();
              return marked(helper, resampled, [&] {
                return seed_synced_call(names, helper.attr("pipe_call"), world_size, device_type, call.var_args(),
                                        call.var_kwargs());
              });
            },
            py::str(kModuleName));
        if (flux) {
          self.attr("forward_call") = transformer.attr("forward");
          self.attr("_inner_forward") = py::none();
          self.attr("_forward_fn") = make_method(
              "RingHelper._wrapped_forward",
              "(self, hidden_states, encoder_hidden_states=None, img_ids=None, txt_ids=None, *args, **kwargs)",
              [names, ring](Call& call) {
                py::object helper = call.self();
                return flux_forward(names, ring, helper.attr("transformer"), call, truth(helper.attr("_resampled")));
              },
              py::str(kModuleName));
          return;
        }
        py::list blocks(transformer.attr("blocks"));
        const int64_t num_layers = static_cast<int64_t>(py::len(blocks));
        py::list functions, layers;
        for (int64_t layer_id = 0; layer_id < num_layers; ++layer_id) {
          BlockPlace place{layer_id, num_layers};
          functions.append(make_method(
              "RingHelper._wrapped_block_forward", "(self, hidden_states, encoder_hidden_states, temb, rotary_emb)",
              [names, ring, place](Call& call) {
                py::object helper = call.self();
                bool whole = false;
                // the first block decides for the whole sequence; the others follow its decision
                if (place.layer_id == 0) {
                  whole = truth(helper.attr("_resampled")) &&
                          !wan_splits(call["hidden_states"], call["rotary_emb"], ring.world_size);
                  helper.attr("_whole_blocks") = py::bool_(whole);
                } else {
                  whole = truth(py::getattr(helper, "_whole_blocks", py::bool_(false)));
                }
                py::object block = item(helper.attr("_blocks"), py::int_(place.layer_id));
                return wan_block_forward(names, ring, place, block, call, whole);
              },
              py::str(kModuleName)));
          layers.append(py::none());
        }
        self.attr("_blocks") = blocks;
        self.attr("_block_fns") = functions;
        self.attr("_block_wrappers") = layers;
        self.attr("_whole_blocks") = py::bool_(false);
      });

  helper.def("enable", "(self)",
             "Installs the ring's layers (or switches them back on where they still stand): the transformer's "
             "first (Flux: its forward, beneath an enabled resampler's, with `inner_forward` on the transformer; "
             "Wan: every block's forward, with its `original_forward`), then the pipeline call over every other "
             "layer of the call. Does nothing when already enabled.",
             [](Call& c) {
               py::object self = c.self();
               if (truth(self.attr("enabled"))) return;
               if (truth(self.attr("_flux"))) enable_flux(self);
               else enable_wan(self);
               enable_wrapper(self, "_pipe_wrapper", "pipe_call", self.attr("pipe"), "__call__",
                              bound_to(self.attr("_call_fn"), self));
               self.attr("enabled") = py::bool_(true);
             });

  helper.def("disable", "(self)",
             "Takes off exactly the layers `enable` installed (layers installed over them later keep working) and "
             "removes the `inner_forward` or `original_forward` attributes it set. Does nothing when not enabled.",
             [](Call& c) {
               py::object self = c.self();
               if (!truth(self.attr("enabled"))) return;
               disable_wrapper(self, "_pipe_wrapper", self.attr("pipe"), "__call__");
               if (truth(self.attr("_flux"))) disable_flux(self);
               else disable_wan(self);
               self.attr("enabled") = py::bool_(false);
             });
  helper.finish();

  algorithm.model_check(
      [names](Call& c) -> py::object {
        if (names["torch"].attr("cuda").attr("device_count")().cast<int64_t>() < 2)
          throw py::value_error("RingDistributer requires at least 2 GPUs");
        py::object model = c["model"];
        // a second ring would cut the shares again: the first call would find an empty share
        if (!enabled_helper(model, "ring_helper").is_none()) return py::bool_(false);
        if (!py::hasattr(model, "transformer")) return py::bool_(false);
        py::object transformer = model.attr("transformer");
        return py::bool_(py::isinstance(transformer, names["FluxTransformer2DModel"]) ||
                         py::isinstance(transformer, names["WanTransformer3DModel"]));
      },
      "True when the model has a Flux or Wan transformer and is not distributed already (an enabled "
      "`ring_helper`); raises ValueError when fewer than 2 GPUs are visible.");

  algorithm.apply(
      [names](Call& c) -> py::object {
        py::object model = c["model"], config = c["whittle_config"];
        py::object base = config.attr("_base_config");
        py::object transformer = model.attr("transformer");
        bool flux = py::isinstance(transformer, names["FluxTransformer2DModel"]);
        if (!flux && !py::isinstance(transformer, names["WanTransformer3DModel"]))
          throw py::value_error("Unsupported transformer type: " + text(py::type::of(transformer)));

        std::string device = text(base.attr("device"));
        std::string kind = device.substr(0, device.find(':'));
        if (kind != "cuda" && kind != "cpu")
          throw py::value_error("RingDistributer runs on 'cuda' (or 'cpu' over a gloo group), not on the device '" +
                                device + "'.");
        py::object dist = names["dist"];
        int64_t group_size = dist.attr("get_world_size")().cast<int64_t>();
        int64_t world_size = group_size;
        if (kind == "cuda") {
          world_size = names["torch"].attr("cuda").attr("device_count")().cast<int64_t>();
          // shares are cut per visible GPU and taken by group rank: any other count leaves tokens out
          // or gathers shares twice
          if (world_size != group_size)
            throw py::value_error("RingDistributer runs one process per visible GPU, but " +
                                  std::to_string(world_size) + " GPUs are visible and the process group holds " +
                                  std::to_string(group_size) + " processes.");
        }
        py::object attention = names["ring_attention"];
        if (attention.is_none())
          throw py::import_error(std::string("RingDistributer needs ") + kExperimentalAttention +
                                 ", which this torch lacks.");

        py::object options = attention.attr("_cp_options");
        options.attr("convert_to_f32") = py::bool_(truth(read(config, "convert_to_f32")));
        options.attr("enable_load_balance") = py::bool_(false);
        options.attr("rotate_method") =
            py::getattr(attention.attr("_RotateMethod"), py::str(read(config, "rotate_method")));

        py::object mesh = dist.attr("init_device_mesh")(kind, py::make_tuple(world_size),
                                                        py::arg("mesh_dim_names") = py::make_tuple("ring_dim"));
        py::object rank = dist.attr("get_rank")();
        py::object cls = names["RingHelper"];
        plixa::algorithms::attach_helper(model, "ring_helper", [&] {
          return cls(model, world_size, base, rank, mesh, py::arg("device_type") = kind);
        });
        return model;
      },
      "Sets torch's process-wide context-parallel options from the configuration (load balancing off), builds "
      "the device mesh 'ring_dim' over the world and attaches an enabled RingHelper as the pipeline's "
      "`ring_helper` (on its helper stack, so that PlixaModel.destroy() takes it off): the pipeline call draws "
      "the same noise on all processes, and the Flux transformer's forward (after a cacher, over its cache "
      "helper's; after a resampler, beneath the resampler's) or the Wan transformer's blocks run on this "
      "process's share. Returns the same pipeline. The device kind is the configuration's: 'cuda' needs one "
      "process per visible GPU (ValueError otherwise), 'cpu' runs over the group's processes. A transformer "
      "other than Flux or Wan raises ValueError before anything changes.");

  algorithm.import_packages(
      [](Call&) -> py::object {
        import(kExperimentalAttention);
        return py::dict();
      },
      "Imports torch's experimental context-parallel attention (ImportError when torch lacks it); returns an "
      "empty dict.");
  algorithm.finish();
}
