"""The ring distributer: its class and checks in this process, and its wrappers on groups of 1, 2
and 4 fresh processes (gloo on 127.0.0.1, the configuration's device "cpu"): every rank returns the
same result, equal to the single-process run."""

import copy
import dataclasses
import inspect
import types
import warnings

import pytest
import torch
from diffusers import FluxPipeline, FluxTransformer2DModel
from diffusers.utils import BaseOutput

from plixa import WhittleConfig, WhittleConfigPrefixWrapper, get_algorithm, group_base, installed_helpers, undo_helpers
from plixa_pro.algorithms.distributing import PlixaDistributer
from plixa_pro.algorithms.distributing import ring
from tests.algorithms.distributing.ranks import digest
from tests.conftest import SCALE_RTOL, scaled_difference
from tests.pipelines import (WAN_FRAMES, WAN_SIZE, make_flux_pipeline, make_qwen_image_pipeline, make_wan_pipeline,
                             run, run_wan, single_threaded)

RingDistributer = ring.RingDistributer
# Sharded attention merges partial softmaxes in another order than the single-process one: the
# results agree up to round-off, measured against the reference's scale. A whole generation
# compounds it over its steps and the VAE (up to about 2e-6 of the scale on the tiny pipelines).
TOLERANCE = SCALE_RTOL
GENERATION_TOLERANCE = 10 * SCALE_RTOL


def view(device="cpu", **settings):
    """The ring's view of a configuration that chooses it, on `device`."""
    config = WhittleConfig()
    config["distributer"] = "ring_attn"
    config.device = device
    for key, value in settings.items():
        config[f"ring_attn_{key}"] = value
    return WhittleConfigPrefixWrapper(config, "ring_attn_")


def mesh(world_size):
    from torch.distributed.device_mesh import init_device_mesh

    return init_device_mesh("cpu", (world_size,), mesh_dim_names=("ring_dim",))


def all_equal(values):
    return all(v == values[0] for v in values)


# ---- the class, in this process -------------------------------------------------------------------


def test_the_registered_class_and_its_attributes():
    assert get_algorithm("distributer", "ring_attn") is RingDistributer
    assert group_base("distributer") is PlixaDistributer
    assert issubclass(RingDistributer, PlixaDistributer) and PlixaDistributer.algorithm_group == "distributer"
    assert RingDistributer.algorithm_name == "ring_attn"
    assert list(RingDistributer.references) == ["Implementation", "Paper"]
    assert (RingDistributer.tokenizer_required, RingDistributer.processor_required,
            RingDistributer.dataset_required) == (False, False, False)
    assert RingDistributer.runs_on == ["cuda"]
    assert list(RingDistributer.compatible_algorithms.items()) == [
        ("compiler", ["torch_compile"]), ("cacher", ["auto", "taylor_auto"]), ("quantizer", ["fp8"]),
        ("factorizer", ["qkv_diffusers"]), ("pruner", ["pad_token_trim"]), ("resampler", ["bottleneck", "prores"])]
    assert RingDistributer.save_fn is None


def test_hyperparameters():
    convert, rotate = RingDistributer().get_hyperparameters()
    assert (convert.name, convert.default_value, set(convert.choices)) == ("convert_to_f32", True, {True, False})
    assert convert.meta == {"desc": "Allowing intermediate computations in the attention mechanism to be upcast to "
                                    "32-bit."}
    assert (rotate.name, rotate.default_value, rotate.choices) == ("rotate_method", "ALL_TO_ALL",
                                                                   ("ALL_TO_ALL", "ALL_GATHER"))
    assert rotate.meta == {"desc": "The method to use for rotating the computations."}
    config = view()
    assert (config["convert_to_f32"], config["rotate_method"]) == (True, "ALL_TO_ALL")


class SubFlux(FluxTransformer2DModel):
    pass


def flux_transformer(cls=FluxTransformer2DModel):
    return cls(patch_size=1, in_channels=4, num_layers=1, num_single_layers=1, attention_head_dim=8,
               num_attention_heads=2, joint_attention_dim=8, pooled_projection_dim=8, axes_dims_rope=(2, 2, 4))


@pytest.mark.parametrize("model, accepted", [
    (lambda: make_flux_pipeline(), True),
    (lambda: make_wan_pipeline(), True),
    (lambda: types.SimpleNamespace(transformer=flux_transformer(SubFlux)), True),
    (lambda: make_qwen_image_pipeline(), False),
    (lambda: types.SimpleNamespace(unet=torch.nn.Linear(2, 2)), False),
], ids=["flux", "wan", "flux-subclass", "qwen", "no-transformer"])
def test_model_check_with_two_gpus(monkeypatch, model, accepted):
    monkeypatch.setattr(torch.cuda, "device_count", lambda: 2)
    assert RingDistributer().model_check_fn(model()) is accepted


@pytest.mark.parametrize("gpus", [0, 1])
def test_model_check_refuses_fewer_than_two_gpus_whatever_the_model(monkeypatch, gpus):
    monkeypatch.setattr(torch.cuda, "device_count", lambda: gpus)
    with pytest.raises(ValueError, match="^RingDistributer requires at least 2 GPUs$"):
        RingDistributer().model_check_fn(make_flux_pipeline())


def test_import_algorithm_packages_returns_a_new_empty_dict():
    algorithm = RingDistributer()
    first = algorithm.import_algorithm_packages()
    assert first == {} and algorithm.import_algorithm_packages() is not first


def test_a_transformer_neither_flux_nor_wan_is_refused_before_anything_changes():
    pipe = make_qwen_image_pipeline()
    with pytest.raises(ValueError, match=r"^Unsupported transformer type: <class 'diffusers\.models\.transformers\."
                                         r"transformer_qwenimage\.QwenImageTransformer2DModel'>$"):
        RingDistributer()._apply(pipe, view())
    assert "__call__" not in vars(pipe) and "forward" not in vars(pipe.transformer)


@pytest.mark.parametrize("call, name", [
    (lambda m: ring.sync_tensor(torch.ones(2), True, None), "dim"),
    (lambda m: ring.sync_tensor(torch.ones(2), 0.0, None), "dim"),
    (lambda m: ring.wrap_pipeline_call(m, True), "world_size"),
    (lambda m: ring.wrap_pipeline_call(m, None), "world_size"),
    (lambda m: ring.wrap_flux2d_transformer_forward(m.transformer, 2.0, None, 0, None), "world_size"),
    (lambda m: ring.wrap_flux2d_transformer_forward(m.transformer, 2, None, False, None), "rank"),
    (lambda m: ring.wrap_wan3d_transformer_forward(m.transformer, True, None, 0, None), "world_size"),
    (lambda m: ring.wrap_wan3d_transformer_forward(m.transformer, 2, None, "0", None), "rank"),
])
def test_arguments_of_a_wrong_type_are_named_and_change_nothing(call, name):
    pipe = make_flux_pipeline()
    with pytest.raises(TypeError, match=f"`{name}`"):
        call(pipe)
    assert "__call__" not in vars(pipe) and "forward" not in vars(pipe.transformer)


# ---- shard gathering ----------------------------------------------------------------------------------------


def piece(rank):
    """Rank `rank`'s piece: its rank in the hundreds, the position below."""
    return torch.arange(2 * 3 * 4, dtype=torch.float32).reshape(2, 3, 4) + 100 * rank


SYNC_ROWS = [(0, None), (1, None), (-2, "default"), (-1, "mesh"), (2, None)]


def case_sync(rank, world_size):
    import torch.distributed as dist

    groups = {None: None, "default": dist.distributed_c10d._get_default_group(), "mesh": mesh(world_size)}
    out = []
    for dim, group in SYNC_ROWS:
        result = ring.sync_tensor(piece(rank), dim, groups[group])
        out.append((type(result) is torch.Tensor, result.numpy()))
    return out


@pytest.mark.parametrize("world_size", [1, 2, 4])
def test_sync_tensor_joins_the_pieces_in_rank_order_on_every_rank(rank_group, world_size):
    results = rank_group(world_size).values(case_sync)
    for (dim, group), *per_rank in zip(SYNC_ROWS, *results):
        expected = torch.cat([piece(r) for r in range(world_size)], dim=dim).numpy()
        for plain, result in per_rank:
            assert plain, "the gathered tensor is handed back waited for, as a plain tensor"
            assert (result == expected).all() and result.shape == expected.shape, (dim, group)


# ---- the Flux and Wan transformers against their single-process forward ----------------------------


def flux_inputs(tokens=16, text=16):
    g = torch.Generator().manual_seed(1)
    return dict(hidden_states=torch.randn(1, tokens, 16, generator=g),
                encoder_hidden_states=torch.randn(1, text, 32, generator=g),
                pooled_projections=torch.randn(1, 32, generator=g), timestep=torch.tensor([0.7]),
                img_ids=torch.randn(tokens, 3, generator=g) * 4, txt_ids=torch.zeros(text, 3))


def set_options(rotate_method="ALL_TO_ALL", convert_to_f32=True):
    options = ring.ring_attention._cp_options
    options.enable_load_balance = False
    options.rotate_method = getattr(ring.ring_attention._RotateMethod, rotate_method)
    options.convert_to_f32 = convert_to_f32


def case_flux_forward(rank, world_size, rotate_method, return_dict):
    transformer = make_flux_pipeline().transformer
    inputs = dict(flux_inputs(), return_dict=return_dict)
    with torch.no_grad():
        reference = transformer(**inputs)[0]
        set_options(rotate_method)
        ring.wrap_flux2d_transformer_forward(transformer, world_size, view()._base_config, rank, mesh(world_size))
        out = transformer(**inputs)
    return type(out) is tuple, len(out), scaled_difference(out[0], reference), digest(out[0])


@pytest.mark.parametrize("world_size", [1, 2, 4])
@pytest.mark.parametrize("rotate_method, return_dict", [("ALL_TO_ALL", False), ("ALL_GATHER", True)])
def test_flux_forward_equals_the_single_process_one_on_every_rank(rank_group, world_size, rotate_method,
                                                                  return_dict):
    results = rank_group(world_size).values(case_flux_forward, rotate_method, return_dict)
    for is_tuple, length, diff, _ in results:
        assert is_tuple and length == 1 and diff <= TOLERANCE
    assert all_equal([r[3] for r in results])


def case_wan_forward(rank, world_size, per_token):
    transformer = make_wan_pipeline().transformer
    g = torch.Generator().manual_seed(1)
    latent = torch.randn(1, 16, 3, 8, 8, generator=g)  # 3 x 4 x 4 = 48 tokens
    text = torch.randn(1, 8, 32, generator=g)
    # Wan 2.2's per-token timesteps give every token its own modulation
    timestep = torch.linspace(100, 900, 48)[None] if per_token else torch.tensor([500.0])
    with torch.no_grad():
        reference = transformer(latent, timestep, text, return_dict=False)[0]
        set_options()
        ring.wrap_wan3d_transformer_forward(transformer, world_size, view()._base_config, rank, mesh(world_size))
        out = transformer(latent, timestep, text, return_dict=False)[0]
    return scaled_difference(out, reference), digest(out)


@pytest.mark.parametrize("world_size", [1, 2, 4])
@pytest.mark.parametrize("per_token", [False, True], ids=["timestep", "per-token-timesteps"])
def test_wan_blocks_shard_exactly(rank_group, world_size, per_token):
    results = rank_group(world_size).values(case_wan_forward, per_token)
    assert all(diff <= TOLERANCE for diff, _ in results)
    assert all_equal([d for _, d in results])


# ---- what the wrappers hand on -------------------------------------------------------------------


@dataclasses.dataclass
class Out(BaseOutput):
    sample: torch.Tensor = None
    extra: torch.Tensor = None


class RecordingFlux(torch.nn.Module):
    """Records what its forward receives; returns `make(hidden_states)`."""

    def __init__(self, make):
        super().__init__()
        self.calls, self.make = [], make

    def forward(self, hidden_states, encoder_hidden_states=None, *args, img_ids=None, txt_ids=None, **kwargs):
        self.calls.append(dict(hidden_states=hidden_states, encoder_hidden_states=encoder_hidden_states,
                               img_ids=img_ids, txt_ids=txt_ids, args=args, kwargs=kwargs))
        return self.make(hidden_states)


def case_flux_plumbing(rank, world_size):
    seq = lambda *shape: torch.arange(torch.Size(shape).numel(), dtype=torch.float32).reshape(shape)  # noqa: E731
    share = lambda t, d: t.chunk(world_size, d)[rank]  # noqa: E731
    hs, enc, img, txt = seq(1, 8, 4), seq(1, 6, 5), seq(8, 3), seq(6, 3)

    one = RecordingFlux(lambda h: (h * 2,))
    bound = one.forward
    ring.wrap_flux2d_transformer_forward(one, world_size, None, rank, mesh(world_size))
    result = one(hs, enc, img, txt, "extra", return_dict=True, joint_attention_kwargs=None)
    call = one.calls[0]
    shares = [torch.equal(call["hidden_states"], share(hs, 1)), torch.equal(call["encoder_hidden_states"], share(enc, 1)),
              torch.equal(call["img_ids"], share(img, 0)), torch.equal(call["txt_ids"], share(txt, 0))]
    first = dict(shares=shares, args=call["args"], kwargs=sorted(call["kwargs"].items()), length=len(result),
                 gathered=torch.equal(result[0], hs * 2), inner_is_bound=one.inner_forward == bound)

    many = RecordingFlux(lambda h: Out(sample=h, extra=torch.tensor(rank)))
    ring.wrap_flux2d_transformer_forward(many, world_size, None, rank, mesh(world_size))
    result = many(hidden_states=hs)
    call = many.calls[0]
    second = dict(nones=[call[k] is None for k in ("encoder_hidden_states", "img_ids", "txt_ids")],
                  type=type(result).__name__, gathered=torch.equal(result[0], hs), extra=result[1].item())
    return first, second


def test_flux_forward_hands_each_rank_its_halves_and_gathers_the_sample(rank_group):
    for rank, (first, second) in enumerate(rank_group(2).values(case_flux_plumbing)):
        assert first["shares"] == [True] * 4
        assert first["args"] == ("extra",) and first["kwargs"] == [("joint_attention_kwargs", None),
                                                                    ("return_dict", True)]
        assert first["length"] == 1 and first["gathered"] and first["inner_is_bound"]
        assert second["nones"] == [True] * 3
        assert second["type"] == "tuple" and second["gathered"] and second["extra"] == rank


class RecordingBlock(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.calls = []

    def forward(self, hidden_states, encoder_hidden_states, temb, rotary_emb):
        self.calls.append((hidden_states, encoder_hidden_states, temb, rotary_emb))
        return hidden_states + 1


def case_wan_plumbing(rank, world_size, layers, pair):
    share = lambda t, d: t.chunk(world_size, d)[rank]  # noqa: E731
    model = torch.nn.Module()
    model.blocks = torch.nn.ModuleList([RecordingBlock() for _ in range(layers)])
    ring.wrap_wan3d_transformer_forward(model, world_size, None, rank, mesh(world_size))
    g = torch.Generator().manual_seed(0)  # the same inputs on every rank
    hs = torch.arange(32, dtype=torch.float32).reshape(1, 8, 4)  # whole numbers: + 1 + 1 is + 2 exactly
    enc, temb = torch.randn(1, 3, 4, generator=g), torch.randn(1, 6, 4, generator=g)
    rotary = (tuple(torch.randn(1, 8, 1, 6, generator=g) for _ in range(2)) if pair
              else torch.randn(1, 1, 8, 6, generator=g))

    def forward():
        h = hs
        for block in model.blocks:
            h = block(h, enc, temb, rotary)
        return h

    out = forward()
    rows = []
    for i, block in enumerate(model.blocks):
        h, e, t, r = block.calls[0]
        expected_rotary = [share(x, 1) for x in rotary] if pair else [share(rotary, -2)]
        rows.append(dict(hidden=torch.equal(h, share(hs, 1) + i), whole=e is enc and t is temb,
                         rotary=all(torch.equal(a, b) for a, b in zip(r if pair else [r], expected_rotary))))
    # a compiled forward set on a block later runs from its next call on, between the same cut and gather
    model.blocks[0].compiled_forward = lambda h, e, t, r: h + 10
    compiled = forward()
    return rows, torch.equal(out, hs + layers), torch.equal(compiled, hs + layers + 9), len(model.blocks[0].calls)


@pytest.mark.parametrize("layers, pair", [(3, True), (1, False)])
def test_wan_blocks_cut_the_tokens_and_rotary_rows_and_gather_after_the_last(rank_group, layers, pair):
    for rows, whole, compiled, first_block_calls in rank_group(2).values(case_wan_plumbing, layers, pair):
        assert rows == [dict(hidden=True, whole=True, rotary=True)] * layers
        assert whole and compiled and first_block_calls == 1


# ---- the pipeline call ------------------------------------------------------------------------------------


class Recorder:
    def __call__(self, *args, **kwargs):
        return args, kwargs


def case_seed(rank, world_size):
    pipe = Recorder()
    ring.wrap_pipeline_call(pipe, world_size, device_type="cpu")
    torch.manual_seed(rank)  # each rank's own draw differs; rank 0's is the one every rank takes
    args, kwargs = pipe("prompt", 2)
    generator = kwargs["generator"]
    drawn = dict(args=args, keys=sorted(kwargs), seed=generator.initial_seed(), device=str(generator.device))

    state, mine = torch.get_rng_state(), torch.Generator()
    _, given = pipe(generator=mine, rank=1)
    _, none = pipe(generator=None)
    passed = dict(same=given["generator"] is mine, keys=sorted(given), none=none == {"generator": None},
                  no_draw=torch.equal(state, torch.get_rng_state()))

    _, again = pipe.__call__(rank=1)
    return drawn, passed, sorted(again), again["generator"].initial_seed()


def rank0_draws(count):
    with torch.random.fork_rng(devices=[]):
        torch.manual_seed(0)
        return [torch.randint(0, 2**63 - 1, (1,), dtype=torch.int64).item() + 2**63 for _ in range(count)]


@pytest.mark.parametrize("world_size", [1, 2, 4])
def test_pipeline_calls_without_a_generator_share_rank_zeros_seed(rank_group, world_size):
    first, second = rank0_draws(2)
    for drawn, passed, keys, seed in rank_group(world_size).values(case_seed):
        assert drawn == dict(args=("prompt", 2), keys=["generator"], seed=first, device="cpu")
        assert first >= 2**63
        assert passed == dict(same=True, keys=["generator"], none=True, no_draw=True)
        assert keys == ["generator"] and seed == second


# ---- the algorithm on whole pipelines -------------------------------------------------------------------


def generate_unseeded(pipe, family):
    """A generation that leaves the generator to the pipeline call."""
    if family == "flux":
        kwargs = dict(num_inference_steps=2, height=32, width=32)
    else:
        kwargs = dict(num_inference_steps=2, height=WAN_SIZE, width=WAN_SIZE, num_frames=WAN_FRAMES)
    with single_threaded():
        out = pipe(**pipe.test_embeds, output_type="pt", **kwargs)
    return out.images if family == "flux" else out.frames


def case_pipeline(rank, world_size, family):
    make, generate = (make_flux_pipeline, run) if family == "flux" else (make_wan_pipeline, run_wan)
    pipe = make()
    reference = generate(pipe, 2)
    applied = get_algorithm("distributer", "ring_attn")()._apply(pipe, view())
    out = generate(pipe, 2)
    torch.manual_seed(100 + rank)  # a rank's own draws would differ from the others'
    unseeded = generate_unseeded(pipe, family)
    return applied is pipe, scaled_difference(out, reference), digest(out), digest(unseeded)


@pytest.mark.parametrize("world_size", [1, 2, 4])
@pytest.mark.parametrize("family", ["flux", "wan"])
def test_a_distributed_pipeline_returns_the_single_process_result_on_every_rank(rank_group, world_size, family):
    results = rank_group(world_size).values(case_pipeline, family)
    for same, diff, _, _ in results:
        assert same and diff <= GENERATION_TOLERANCE
    assert all_equal([r[2] for r in results]) and all_equal([r[3] for r in results])


def case_cached(rank, world_size, cacher):
    from plixa_pro import whittle

    config = WhittleConfig()
    config["cacher"] = cacher
    runs, forward = [], FluxTransformer2DModel.forward

    def counted(self, *args, **kwargs):
        runs.append(1)
        return forward(self, *args, **kwargs)

    FluxTransformer2DModel.forward = counted  # in this worker only
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)
            reference_pipe = make_flux_pipeline()
            whittle(reference_pipe, config)
            reference = run(reference_pipe, 8)
            runs.clear()
            pipe = make_flux_pipeline()
            whittle(pipe, config)
            RingDistributer()._apply(pipe, view())
            out = run(pipe, 8)
    finally:
        FluxTransformer2DModel.forward = forward
    return scaled_difference(out, reference), digest(out), len(runs)


@pytest.mark.parametrize("cacher", ["auto", "taylor_auto"])
def test_flux_after_a_cacher_caches_inside_the_sharded_forward(rank_group, cacher):
    results = rank_group(2).values(case_cached, cacher)
    for diff, _, runs in results:
        assert diff <= GENERATION_TOLERANCE and 0 < runs < 8
    assert all_equal([r[1] for r in results])


def case_options(rank, world_size, settings):
    options = ring.ring_attention._cp_options
    options.enable_load_balance = True
    RingDistributer()._apply(make_flux_pipeline(), view(**settings))
    return options.convert_to_f32, options.enable_load_balance, options.rotate_method.name


@pytest.mark.parametrize("settings, expected", [
    ({}, (True, False, "ALL_TO_ALL")),
    ({"rotate_method": "ALL_GATHER"}, (True, False, "ALL_GATHER")),
    ({"convert_to_f32": False}, (False, False, "ALL_TO_ALL")),
])
def test_apply_sets_the_context_parallel_options(rank_group, settings, expected):
    assert rank_group(1).values(case_options, settings) == [expected]


def case_refusals(rank, world_size):
    import torch.distributed as dist

    out = {}
    for device in ("cuda", "mps"):
        pipe = make_flux_pipeline()
        try:
            RingDistributer()._apply(pipe, view(device=device))
        except ValueError as error:
            out[device] = (str(error), type(pipe) is FluxPipeline and "forward" not in vars(pipe.transformer))

    flux = make_flux_pipeline().transformer
    ring.wrap_flux2d_transformer_forward(flux, world_size, None, rank, mesh(world_size))
    for name, inputs in FLUX_UNEVEN:
        try:
            flux(**inputs)
        except ValueError as error:
            out[name] = str(error)
    wan = make_wan_pipeline().transformer
    ring.wrap_wan3d_transformer_forward(wan, world_size, None, rank, mesh(world_size))
    try:
        wan(torch.zeros(1, 16, 1, 2, 6), torch.tensor([500.0]), torch.zeros(1, 8, 32))  # 3 tokens
    except ValueError as error:
        out["wan"] = str(error)
    outside = make_flux_pipeline().transformer
    ring.wrap_flux2d_transformer_forward(outside, world_size, None, world_size, mesh(world_size))
    try:
        outside(**flux_inputs())
    except IndexError as error:
        out["rank"] = str(error)
    # nobody is left waiting in a collective: the group still gathers
    out["after"] = tuple(flux(**flux_inputs(), return_dict=False)[0].shape)
    out["size"] = dist.get_world_size()
    return out


FLUX_UNEVEN = [
    ("hidden_states", flux_inputs(tokens=5)),
    ("encoder_hidden_states", flux_inputs(text=3)),
    ("img_ids", dict(flux_inputs(), img_ids=torch.zeros(5, 3))),
    ("txt_ids", dict(flux_inputs(), txt_ids=torch.zeros(3, 3))),
]


def test_what_would_leave_ranks_out_of_step_is_refused_on_every_rank(rank_group):
    for out in rank_group(2).values(case_refusals):
        message, untouched = out["cuda"]
        assert "0 GPUs are visible and the process group holds 2 processes" in message and untouched
        assert "'mps'" in out["mps"][0] and out["mps"][1]
        for name, _ in FLUX_UNEVEN:
            assert out[name].startswith(f"`{name}` has ") and "2 equal shares" in out[name]
        assert out["wan"].startswith("`hidden_states` has 3 tokens")
        assert "rank 2 is not in [0, 2)" in out["rank"]
        assert out["after"] == (1, 16, 16) and out["size"] == 2


def case_deepcopy(rank, world_size):
    pipe = make_flux_pipeline()
    RingDistributer()._apply(pipe, view())
    before = run(pipe, 2)
    twin = copy.deepcopy(pipe)
    with torch.no_grad():
        twin.transformer.proj_out.weight.zero_()
        twin.transformer.proj_out.bias.zero_()
    return (torch.equal(run(pipe, 2), before), torch.equal(run(twin, 2), before),
            twin.transformer.inner_forward.__self__ is twin.transformer)


def test_a_deep_copy_of_a_distributed_pipeline_runs_its_own_components(rank_group):
    [(kept, twin_same, bound_to_twin)] = rank_group(1).values(case_deepcopy)
    assert kept and not twin_same and bound_to_twin


# ---- the ring helper: taken off and put back ------------------------------------------------------------


def test_the_ring_helper_is_a_documented_class():
    helper = ring.RingHelper
    assert helper.__module__ == "plixa_pro.algorithms.distributing.ring" and helper.__doc__
    assert str(inspect.signature(helper.__init__)) == ("(self, pipe, world_size, whittle_config, rank, mesh, "
                                                       "device_type='cuda')")
    for name in ("enable", "disable"):
        method = getattr(helper, name)
        assert str(inspect.signature(method)) == "(self)" and method.__doc__


def family_run(family, steps=2):
    """The pipeline factory and a seeded generation of `steps` steps of a family."""
    if family == "flux":
        return make_flux_pipeline, lambda pipe: run(pipe, steps)
    return make_wan_pipeline, lambda pipe: run_wan(pipe, steps)


def leftovers(pipe, cls):
    """What of the ring is still on `pipe` (whose class was `cls`): names of what should be gone."""
    left = []
    if type(pipe) is not cls:
        left.append("class")
    if "__call__" in vars(pipe):
        left.append("__call__")
    for name in ("forward", "inner_forward"):
        if name in vars(pipe.transformer):
            left.append(f"transformer.{name}")
    for i, block in enumerate(getattr(pipe.transformer, "blocks", [])):
        for name in ("forward", "original_forward"):
            if name in vars(block):
                left.append(f"blocks[{i}].{name}")
    if hasattr(pipe, "ring_helper") or installed_helpers(pipe):
        left.append("helper")
    return left


def case_undone(rank, world_size, family):
    make, generate = family_run(family)
    untouched = generate(make())
    pipe = make()
    cls = type(pipe)
    RingDistributer()._apply(pipe, view())
    distributed = generate(pipe)
    helper = pipe.ring_helper
    undo_helpers(pipe)
    undone = generate(pipe)
    left = leftovers(pipe, cls)
    helper.enable()  # puts the same ring back
    again = generate(pipe)
    return torch.equal(undone, untouched), left, digest(again) == digest(distributed), digest(distributed)


@pytest.mark.parametrize("family", ["flux", "wan"])
def test_undoing_the_helpers_takes_the_ring_off_and_enable_puts_it_back(rank_group, family):
    results = rank_group(2).values(case_undone, family)
    for plain, left, same_again, _ in results:
        assert plain and left == [] and same_again
    assert all_equal([r[3] for r in results])


def apply_alone(pipe, group, name):
    """Applies the algorithm `name` of `group` with its default hyperparameters through its `_apply`."""
    config = WhittleConfig()
    config[group] = name
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        return get_algorithm(group, name)()._apply(pipe, WhittleConfigPrefixWrapper(config, f"{name}_"))


def case_later_wrapper(rank, world_size, family, group, name):
    make, generate = family_run(family, steps=6)
    alone = make()
    apply_alone(alone, group, name)
    reference = generate(alone)
    pipe = make()
    RingDistributer()._apply(pipe, view())
    apply_alone(pipe, group, name)  # its wrappers go over the ring's
    pipe.ring_helper.disable()
    out = generate(pipe)
    return torch.equal(out, reference), pipe.ring_helper.enabled


@pytest.mark.parametrize("family, group, name", [("flux", "cacher", "auto"), ("wan", "resampler", "bottleneck")])
def test_disabling_the_ring_keeps_the_wrappers_installed_after_it_working(rank_group, family, group, name):
    assert rank_group(2).values(case_later_wrapper, family, group, name) == [(True, False)] * 2


def case_twin_undone(rank, world_size):
    make, generate = family_run("flux")
    untouched = generate(make())
    pipe = make()
    RingDistributer()._apply(pipe, view())
    before = generate(pipe)
    twin = copy.deepcopy(pipe)
    own = (twin.ring_helper is not pipe.ring_helper and twin.ring_helper.pipe is twin
           and installed_helpers(twin) == [("ring_helper", twin.ring_helper)])
    undo_helpers(twin)
    return own, torch.equal(generate(twin), untouched), torch.equal(generate(pipe), before)


def test_a_deep_copy_carries_a_ring_helper_of_its_own(rank_group):
    assert rank_group(2).values(case_twin_undone) == [(True, True, True)] * 2


def case_model_check_distributed(rank, world_size):
    count = torch.cuda.device_count
    torch.cuda.device_count = lambda: 2  # in this worker only
    try:
        ring_check = RingDistributer().model_check_fn
        resampler_check = get_algorithm("resampler", "prores")().model_check_fn

        def check(pipe):
            return ring_check(pipe), resampler_check(pipe)

        pipe = make_flux_pipeline()
        seen = [check(pipe)]
        RingDistributer()._apply(pipe, view())
        seen.append(check(pipe))
        pipe.ring_helper.disable()
        seen.append(check(pipe))
        pipe.ring_helper.enable()
        seen.append(check(pipe))
        undo_helpers(pipe)
        seen.append(check(pipe))
    finally:
        torch.cuda.device_count = count
    return seen


def test_the_model_check_refuses_a_pipeline_the_ring_already_distributes(rank_group):
    # fresh, distributed, its ring disabled, enabled again, undone: neither a second ring nor a resampler
    # (whose forward must lie above the ring's) goes onto a pipeline the ring runs
    expected = [(True, True), (False, False), (True, True), (False, False), (True, True)]
    assert rank_group(2).values(case_model_check_distributed) == [expected] * 2


# ---- after a resampler (and a cacher) -------------------------------------------------------------------


def whittled(make, resampler, cacher=None):
    """A pipeline from `make` whittled with the resampler `resampler` (and the cacher `cacher`)."""
    from plixa_pro import whittle

    config = WhittleConfig()
    config["resampler"] = resampler
    if cacher:
        config["cacher"] = cacher
    pipe = make()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        whittle(pipe, config)
    return pipe


def resampled_run(family):
    if family == "flux":
        return make_flux_pipeline, lambda pipe: run(pipe, 12, height=64, width=64)
    return make_wan_pipeline, lambda pipe: run_wan(pipe, 12)


def token_count(family, args, kwargs):
    """The tokens of one transformer run: Flux's packed sequence, Wan's 2 x 2 patches of every frame."""
    hidden = kwargs["hidden_states"] if "hidden_states" in kwargs else args[0]
    return hidden.shape[1] if family == "flux" else hidden.shape[2] * hidden.shape[3] * hidden.shape[4] // 4


def case_resampled(rank, world_size, family, cacher, resampler):
    make, generate = resampled_run(family)
    cls = type(make().transformer)
    forward, tokens = cls.forward, []

    def counted(self, *args, **kwargs):
        tokens.append(token_count(family, args, kwargs))
        return forward(self, *args, **kwargs)

    cls.forward = counted  # in this worker only, for the single-process reference
    try:
        reference = generate(whittled(make, resampler, cacher))
    finally:
        cls.forward = forward
    pipe = whittled(make, resampler, cacher)
    RingDistributer()._apply(pipe, view())
    out = generate(pipe)
    return scaled_difference(out, reference), digest(out), sorted(set(tokens))


@pytest.mark.parametrize("family, cacher, resampler, uneven", [
    ("flux", None, "prores", False),
    ("flux", None, "bottleneck", True),
    ("flux", "auto", "prores", False),
    ("flux", "auto", "bottleneck", True),
    ("wan", None, "bottleneck", True),
    ("wan", "periodic", "bottleneck", True),
])
def test_a_resampled_pipeline_returns_the_single_process_result_on_every_rank(rank_group, family, cacher,
                                                                              resampler, uneven):
    results = rank_group(2).values(case_resampled, family, cacher, resampler)
    for diff, _, tokens in results:
        assert diff <= GENERATION_TOLERANCE
        # whether some stage has a token count that does not split over the two ranks
        assert any(t % 2 for t in tokens) is uneven, tokens
    assert all_equal([r[1] for r in results])


def case_uneven_calls(rank, world_size, family, resampler, size):
    make, _ = family_run(family)
    pipe = make() if resampler is None else whittled(make, "bottleneck")
    RingDistributer()._apply(pipe, view())
    if resampler == "disabled":
        pipe.resampling_helper.disable()
    generate = run if family == "flux" else run_wan
    if size is None:  # the transformer on its own, outside a pipeline call
        attempt = lambda: pipe.transformer(**flux_inputs(tokens=5))  # noqa: E731
        again = lambda: pipe.transformer(**flux_inputs(), return_dict=False)[0]  # noqa: E731
    else:
        attempt = lambda: generate(pipe, 2, height=size, width=size)  # noqa: E731
        again = lambda: generate(pipe, 2)  # noqa: E731
    try:
        attempt()
        return None
    except ValueError as error:
        message = str(error)
    # nobody is left waiting in a collective: the group still computes
    return message, tuple(again().shape)


@pytest.mark.parametrize("family, resampler, size, message", [
    ("flux", None, 24, "`hidden_states` has 9 tokens"),  # 3 x 3 packed cells
    ("flux", "disabled", 24, "`hidden_states` has 9 tokens"),
    ("flux", "enabled", None, "`hidden_states` has 5 tokens"),
    ("wan", None, 48, "`hidden_states` has 27 tokens"),  # 3 frames of 3 x 3 patches
    ("wan", "disabled", 48, "`hidden_states` has 27 tokens"),
], ids=["flux", "flux-resampler-off", "flux-transformer-alone", "wan", "wan-resampler-off"])
def test_a_call_that_is_not_resampled_still_refuses_tokens_that_do_not_split(rank_group, family, resampler, size,
                                                                             message):
    for result in rank_group(2).values(case_uneven_calls, family, resampler, size):
        assert result is not None, "the uneven call ran"
        refused, shape = result
        assert refused.startswith(message) and "2 equal shares" in refused
        assert shape[0] == 1


def counting_forward(pipe):
    """Puts a user's own function on the transformer's instance as its forward, as users do to count or
    time runs (`pipe.transformer.forward = lambda *a, **k: inner(*a, **k)`); returns its count."""
    runs, inner = [], pipe.transformer.forward

    def forward(*args, **kwargs):
        runs.append(1)
        return inner(*args, **kwargs)

    pipe.transformer.forward = forward
    return runs


def case_own_forward(rank, world_size, resampler):
    make, generate = resampled_run("flux")

    def prepared():
        pipe = make()
        runs = counting_forward(pipe)
        if resampler:
            from plixa_pro import whittle

            config = WhittleConfig()
            config["resampler"] = resampler
            whittle(pipe, config)
        return pipe, runs

    reference_pipe, reference_runs = prepared()
    reference = generate(reference_pipe)
    pipe, runs = prepared()
    RingDistributer()._apply(pipe, view())
    out = generate(pipe)
    again = generate(pipe)
    return scaled_difference(out, reference), digest(out), digest(again), len(runs), len(reference_runs)


@pytest.mark.parametrize("resampler", [None, "prores"])
def test_a_users_own_forward_on_the_transformer_is_called_as_it_is(rank_group, resampler):
    results = rank_group(2).values(case_own_forward, resampler)
    for diff, out, again, runs, reference_runs in results:
        assert diff <= GENERATION_TOLERANCE and out == again
        assert reference_runs == 12 and runs == 2 * reference_runs  # every run went through it, on every call
    assert all_equal([r[1] for r in results])


# ---- on GPUs ----------------------------------------------------------------------------------------


def case_gpus(rank, world_size):
    from plixa_pro import whittle

    device = f"cuda:{rank}"
    pipe = make_flux_pipeline().to(device)
    reference = run(pipe, 2, generator=torch.Generator(device).manual_seed(0))
    config = WhittleConfig()
    config.device = "cuda"
    config["distributer"] = "ring_attn"
    whittle(pipe, config)
    out = run(pipe, 2, generator=torch.Generator(device).manual_seed(0))
    torch.cuda.manual_seed(100 + rank)  # a rank's own draws would differ from the others'
    unseeded = generate_unseeded(pipe, "flux")
    return scaled_difference(out, reference), digest(out), digest(unseeded)


@pytest.mark.skipif(torch.cuda.device_count() < 2, reason="needs 2 CUDA devices, one per process")
def test_whittle_distributes_a_flux_pipeline_over_the_gpus(rank_group):
    results = rank_group(torch.cuda.device_count(), "nccl").values(case_gpus)
    assert all(diff <= GENERATION_TOLERANCE for diff, _, _ in results)
    assert all_equal([r[1] for r in results]) and all_equal([r[2] for r in results])
