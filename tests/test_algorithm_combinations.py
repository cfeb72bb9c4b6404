"""Every combination of the package's algorithms that a configuration can name, generated from the
registry and the algorithms' own declarations: each pair of algorithms of two groups, and each triple
of three groups that the tuning agent can sample (every pair declared compatible by one of its two
algorithms at least) on Flux.
A combination runs on every tiny model family whose checks accept all its algorithms (a pair no family
accepts runs on the first family either accepts).

- A combination with a pair that neither of its algorithms declares compatible is refused by whittle
  with a ValueError naming both algorithms of such a pair, before anything changes: the model has no
  helper, keeps its class, call and backbone forward, and generates bit for bit as before.
- A declared one is applied: the whittled model generates an output of the plain type and shape, and
  destroy gives the model back, bit for bit. The ring distributer runs on two gloo ranks, one pool
  shared by all its cases; algorithms that need CUDA skip.
- Every pair is also made by two whittles, one algorithm each, in both orders, on the first family
  that accepts both: an undeclared pair's second whittle is refused with a ValueError naming both,
  before anything changes; a declared pair's two whittles generate as one would, and destroying the
  second and then the first gives the model back bit for bit (except a cacher after a resampler,
  which builds on the cache helper it finds: that order is refused, naming both).
"""

import functools
import ipaddress
import itertools
import socket
from dataclasses import dataclass
from typing import Any, Callable, NamedTuple, Optional
from unittest import mock

import pytest
import torch

import tests.pipelines as P
from plixa import installed_helpers
from plixa_pro import WhittleConfig, whittle
from plixa_pro.algorithms.registry import PLIXA_PRO_ALGORITHMS
from tests.algorithms.distributing.ranks import RankFailure, RankGroup, digest

RING = "ring_attn"
RANKS = 2


# ---- the model families -------------------------------------------------------------------------------


@dataclass(frozen=True)
class Family:
    make: Callable[[], Any]  # a fresh model (seeded: every one is the same)
    generate: Callable[[Any], Any]  # (model or its PlixaModel) -> what the model returns
    tensor: Optional[str]  # attribute of that output holding images / frames; None: the output is the tensor
    backbone: Optional[str]  # attribute of the denoiser; None: the model is its own backbone
    tokenizer: Callable[[Any], Any]  # (model) -> the tokenizer a configuration gets for it


def stand_in_tokenizer(_):
    # These tiny pipelines take their prompts as embeddings and carry no tokenizer; an algorithm that
    # reads prompt text gets an in-memory one, which a call without prompt text never consults.
    return P.make_t5_tokenizer()


def flux_generate(model):
    # 64 px: an 8 x 8 packed grid, so a resampler's low-resolution stage still has tokens to share
    return P.pipeline_output(model, 12, size=64)


def kontext_generate(model):
    size = P.KONTEXT_SIZE
    return P.pipeline_output(model, 12, P.make_reference_image(), size=size, _auto_resize=False, max_area=size * size)


FAMILIES = {
    "flux": Family(P.make_flux_pipeline, flux_generate, "images", "transformer", lambda m: m.tokenizer_2),
    "flux_kontext": Family(P.make_flux_kontext_pipeline, kontext_generate, "images", "transformer",
                           lambda m: m.tokenizer_2),
    "qwen_image": Family(P.make_qwen_image_pipeline, lambda m: P.pipeline_output(m, 10, size=128), "images",
                         "transformer", stand_in_tokenizer),
    "hidream": Family(P.make_hidream_pipeline, lambda m: P.pipeline_output(m, 10), "images", "transformer",
                      stand_in_tokenizer),
    "wan_t2v": Family(P.make_wan_pipeline,
                      lambda m: P.pipeline_output(m, 10, size=P.WAN_SIZE, frames=P.WAN_FRAMES),
                      "frames", "transformer", stand_in_tokenizer),
    "wan_i2v": Family(P.make_wan_i2v_pipeline,
                      lambda m: P.pipeline_output(m, 10, P.make_wan_i2v_image(), size=P.WAN_I2V_SIZE,
                                                  frames=P.WAN_I2V_FRAMES),
                      "frames", "transformer", stand_in_tokenizer),
    "hunyuan_video": Family(P.make_hunyuan_video_pipeline,
                            lambda m: P.pipeline_output(m, 10, size=P.HUNYUAN_SIZE, frames=P.HUNYUAN_FRAMES),
                            "frames", "transformer", stand_in_tokenizer),
    "stable_diffusion": Family(P.make_unet_pipeline, lambda m: P.pipeline_output(m, 10), "images", "unet",
                               lambda m: m.tokenizer),
    "causal_lm": Family(lambda: P.make_causal_lm(P.make_llama_tokenizer()),
                        lambda m: P.run_causal_lm(m, P.make_llama_tokenizer()), None, None,
                        lambda m: P.make_llama_tokenizer()),
    "janus": Family(P.make_janus, P.run_janus, None, None, lambda m: None),
}


def output_tensor(family, output):
    return output if family.tensor is None else getattr(output, family.tensor)


@functools.cache
def plain_output(family_name):
    """The generation of an untouched model of the family, shared by its cases (every fresh model is
    the same, so a case whose destroy leaves anything behind shows in the next one too)."""
    family = FAMILIES[family_name]
    return family.generate(family.make())


def untouched(family, model, original_class):
    """What an unchanged model shows, by name: False where it differs."""
    backbone = model if family.backbone is None else getattr(model, family.backbone)
    return {
        "no helper installed": not installed_helpers(model),
        "its original class": type(model) is original_class,
        "no own __call__": "__call__" not in vars(model),
        "no own generate": "generate" not in vars(model),
        "a backbone without own forward": "forward" not in vars(backbone),
    }


def failed(checks):
    return [name for name, ok in checks.items() if not ok]


# ---- the cases, from the registry and the declarations ----------------------------------------------


ALGORITHMS = [(group, name) for group in PLIXA_PRO_ALGORITHMS for name in PLIXA_PRO_ALGORITHMS[group]]
GROUP = {name: group for group, name in ALGORITHMS}


def algorithm_class(name):
    return PLIXA_PRO_ALGORITHMS[GROUP[name]][name]


def names_the_other(a, b):
    return b in dict(algorithm_class(a).compatible_algorithms).get(GROUP[b], [])


def compatible(a, b):
    # the framework's rule: a pair combines when at least one of the two names the other (the newer
    # algorithm names the older ones it was built and tried with)
    return names_the_other(a, b) or names_the_other(b, a)


def two_gpus():
    # The ring asks for two GPUs besides a model it can shard; its cases run on two gloo ranks that
    # stand in for them, so its check is asked about the model alone.
    return mock.patch.object(torch.cuda, "device_count", lambda: RANKS)


@functools.cache
def accepted():
    """family -> the names of the algorithms whose check accepts a fresh model of it (a check that raises
    refuses)."""
    table = {}
    with two_gpus():
        for family_name, family in FAMILIES.items():
            model = family.make()
            names = set()
            for _, name in ALGORITHMS:
                try:
                    if algorithm_class(name)().model_check_fn(model):
                        names.add(name)
                except Exception:
                    pass
            table[family_name] = names
    return table


class Case(NamedTuple):
    family: str
    names: tuple

    def __str__(self):
        return f"{self.family}:{'+'.join(self.names)}"


def declared(names):
    return all(compatible(a, b) for a, b in itertools.combinations(names, 2))


@functools.cache
def cases():
    """(refused, declared) cases: every pair of two groups on each family that accepts both (or the first
    that accepts either), and every sampleable triple on Flux."""
    table = accepted()
    refused, runs = [], []
    for (group_a, a), (group_b, b) in itertools.combinations(ALGORITHMS, 2):
        if group_a == group_b:
            continue
        families = [f for f in FAMILIES if {a, b} <= table[f]]
        families = families or [f for f in FAMILIES if a in table[f] or b in table[f]][:1]
        for family in families:
            case = Case(family, (a, b))
            # a pair that no family accepts must be refused too, by the checks
            (runs if declared(case.names) and {a, b} <= table[family] else refused).append(case)
    for triple in itertools.combinations(ALGORITHMS, 3):
        if len({group for group, _ in triple}) == 3 and declared([name for _, name in triple]):
            runs.append(Case("flux", tuple(name for _, name in triple)))
    return refused, runs


def alone_skip_reason(name, family):
    """Why one whittle of `name` alone cannot run on `family` here (None: it can)."""
    return skip_reason(Case(family, (name,)))


@functools.cache
def cases_in_two():
    """(refused, declared) pairs as two whittles, in both orders: each pair once, on the first family whose
    checks accept both and on which each of the two can be whittled alone on this machine. The ring's
    cases run on its ranks, which cost a pool per case; they are made in one whittle above."""
    refused, runs = cases()
    chosen = {}
    for case in refused + runs:
        if len(case.names) != 2 or RING in case.names or case.names in chosen:
            continue
        if not set(case.names) <= accepted()[case.family]:
            continue
        if any(alone_skip_reason(name, case.family) for name in case.names):
            continue
        chosen[case.names] = (case in runs, [Case(case.family, case.names), Case(case.family, case.names[::-1])])
    refused_in_two = [c for is_declared, pair in chosen.values() if not is_declared for c in pair]
    declared_in_two = [c for is_declared, pair in chosen.values() if is_declared for c in pair]
    return refused_in_two, declared_in_two


def pytest_generate_tests(metafunc):
    # generated at collection, not at import: the ranks import this module too
    for argument, generated in zip(("refused_case", "declared_case"), cases()):
        if argument in metafunc.fixturenames:
            metafunc.parametrize(argument, generated, ids=str)
    for argument, generated in zip(("refused_in_two", "declared_in_two"), cases_in_two()):
        if argument in metafunc.fixturenames:
            metafunc.parametrize(argument, generated, ids=lambda case: f"{case.family}:{'-then-'.join(case.names)}")


# ---- configuration and the run of a case ---------------------------------------------------------------


def configuration(case, model):
    config = WhittleConfig()
    config.device = "cpu"
    for name in case.names:
        config[GROUP[name]] = name
    if any(algorithm_class(name).tokenizer_required for name in case.names):
        config.tokenizer = FAMILIES[case.family].tokenizer(model)
    return config


def skip_reason(case):
    for name in case.names:
        cls = algorithm_class(name)
        if "cpu" not in cls.runs_on and name != RING:
            return f"needs a CUDA device: '{name}' runs on {list(cls.runs_on)}"
        if cls.processor_required:
            return f"'{name}' needs a processor, which these tiny models do not come with"
        if cls.dataset_required:
            return f"'{name}' needs a training data set, which this test does not build"
    if not set(case.names) <= accepted()[case.family]:
        return f"the {case.family} model is refused by {sorted(set(case.names) - accepted()[case.family])}"
    return None


def qualified_name(cls):
    return f"{cls.__module__}.{cls.__qualname__}"


@pytest.fixture(scope="module")
def upscaler_weights(tmp_path_factory):
    """A RealESRGAN_x4plus-shaped file of random RRDBNet weights served from disk: (file URL, SHA-256)."""
    import hashlib

    algorithm_class("realesrgan_upscale")().import_algorithm_packages()  # basicsr imports after it
    from basicsr.archs.rrdbnet_arch import RRDBNet

    path = tmp_path_factory.mktemp("weights") / "RealESRGAN_x4plus.pth"
    with torch.random.fork_rng(devices=[]):
        torch.manual_seed(0)
        network = RRDBNet(num_in_ch=3, num_out_ch=3, num_feat=64, num_block=23, num_grow_ch=32, scale=4)
    torch.save({"params_ema": network.state_dict()}, path)
    return path.as_uri(), hashlib.sha256(path.read_bytes()).hexdigest()


@pytest.fixture
def local_upscaler(request, monkeypatch):
    """``local_upscaler()``: the upscaler fetches the local weights instead of the published ones."""

    def use():
        from plixa_pro.algorithms.enhancers import upscale

        url, sha256 = request.getfixturevalue("upscaler_weights")
        monkeypatch.setattr(upscale, "_attach_upscaler",
                            functools.partial(upscale._attach_upscaler, weights_url=url, weights_sha256=sha256))

    return use


def expected_shape(case, plain):
    """The plain output's shape, as the combination promises to change it: the upscaler makes images
    `outscale` times as high and wide; everything else keeps the shape."""
    shape = list(plain.shape)
    if "realesrgan_upscale" in case.names:
        scale = WhittleConfig()["realesrgan_upscale_outscale"]
        shape[-2:] = [scale * size for size in shape[-2:]]
    return tuple(shape)


def summary(case, model, original_class, out):
    """A picklable summary of a case whose whittled model generated `out` and was destroyed since: the
    plain and whittled output types and shapes, whether the output is finite, whether the model now
    generates its plain output bit for bit and shows nothing left over, and a digest of the output."""
    family = FAMILIES[case.family]
    plain = plain_output(case.family)
    after = output_tensor(family, family.generate(model))
    plain_tensor, out_tensor = output_tensor(family, plain), output_tensor(family, out)
    return dict(
        types=(qualified_name(type(plain)), qualified_name(type(out))),
        shapes=(expected_shape(case, plain_tensor), tuple(out_tensor.shape)),
        finite=not out_tensor.is_floating_point() or bool(torch.isfinite(out_tensor).all()),
        restored=torch.equal(after, plain_tensor),
        untouched=untouched(family, model, original_class),
        digest=digest(out_tensor),
    )


def whittle_generate_destroy(case):
    """Whittles a fresh model of the case's family, generates through the result, destroys it and
    generates again; returns a picklable summary of what came out."""
    family = FAMILIES[case.family]
    model = family.make()
    original_class = type(model)
    plain_output(case.family)  # made (and kept) before anything is whittled in this process
    result = whittle(model, configuration(case, model))
    out = family.generate(result)
    result.destroy()
    return summary(case, model, original_class, out)


def whittle_twice_generate_destroy(case):
    """Whittles a fresh model of the case's family once per algorithm, in the case's order (the second on
    the first's PlixaModel), generates through the second result, destroys the second and then the
    first; the summary of what came out."""
    family = FAMILIES[case.family]
    model = family.make()
    original_class = type(model)
    plain_output(case.family)  # made (and kept) before anything is whittled in this process
    first = whittle(model, configuration(Case(case.family, case.names[:1]), model))
    second = whittle(first, configuration(Case(case.family, case.names[1:]), model))
    out = family.generate(second)
    second.destroy()
    first.destroy()
    return summary(case, model, original_class, out)


def ring_case(rank, world_size, case):
    """On each rank: the case with the ring running over the process group (gloo) in place of GPUs."""
    ring = algorithm_class(RING)
    with two_gpus(), mock.patch.object(ring, "runs_on", [*ring.runs_on, "cpu"]):
        return whittle_generate_destroy(case)


def assert_applied_and_restored(summary):
    # every problem at once, so that one failure tells the whole story of the case
    (plain_type, out_type), (plain_shape, out_shape) = summary["types"], summary["shapes"]
    problems = []
    if out_type != plain_type:
        problems.append(f"the whittled output is a {out_type}, the plain one a {plain_type}")
    if out_shape != plain_shape:
        problems.append(f"the whittled output has the shape {out_shape}, not {plain_shape} as the plain one's")
    if not summary["finite"]:
        problems.append("the whittled output has non-finite values")
    if failed(summary["untouched"]):
        problems.append(f"after destroy these do not hold: {failed(summary['untouched'])}")
    if not summary["restored"]:
        problems.append("after destroy the model does not generate its plain output bit for bit")
    assert not problems, "; ".join(problems)


# ---- fixtures -------------------------------------------------------------------------------------------


@pytest.fixture(scope="module")
def ranks():
    """``ranks()``: the module's group of two gloo ranks, started at its first ring case and again after a
    case took it down."""
    groups = []

    def get():
        if not groups or not groups[-1].alive:
            groups.append(RankGroup(RANKS))
        return groups[-1]

    yield get
    for group in groups:
        group.close()


def is_remote(host):
    if host in (None, "", "localhost"):
        return False
    try:
        return not ipaddress.ip_address(host).is_loopback
    except ValueError:  # a name other than localhost
        return True


@pytest.fixture(autouse=True)
def no_remote_connections(monkeypatch):
    # Nothing is fetched at run time: an algorithm that reaches for the network (a name lookup or a
    # connection) fails at once here; the loopback stays open.
    connect, getaddrinfo = socket.socket.connect, socket.getaddrinfo

    def refuse(target):
        raise OSError(f"no remote connections in this test (to {target!r})")

    def local_connect(sock, address):
        if sock.family in (socket.AF_INET, socket.AF_INET6) and is_remote(address[0]):
            refuse(address)
        return connect(sock, address)

    def local_getaddrinfo(host, *args, **kwargs):
        if is_remote(host.decode() if isinstance(host, bytes) else host):
            refuse(host)
        return getaddrinfo(host, *args, **kwargs)

    monkeypatch.setattr(socket.socket, "connect", local_connect)
    monkeypatch.setattr(socket, "getaddrinfo", local_getaddrinfo)


# ---- the tests ------------------------------------------------------------------------------------------


def test_an_undeclared_combination_is_refused_before_anything_changes(refused_case):
    case = refused_case
    family = FAMILIES[case.family]
    model = family.make()
    original_class = type(model)
    plain = output_tensor(family, plain_output(case.family))
    undeclared = [(a, b) for a, b in itertools.combinations(case.names, 2) if not compatible(a, b)]
    try:
        result = whittle(model, configuration(case, model))
    except ValueError as error:
        message = str(error)
    else:
        result.destroy()
        pytest.fail(f"whittle applied {' + '.join(case.names)}, which neither declares compatible with the other, "
                    f"on {case.family}")
    if undeclared:
        assert any(f"'{a}'" in message and f"'{b}'" in message for a, b in undeclared), message
    changed = failed(untouched(family, model, original_class))
    assert not changed, f"after the refusal these do not hold: {changed}"
    assert torch.equal(output_tensor(family, family.generate(model)), plain), "the refusal changed the generation"


def test_a_declared_combination_is_applied_and_destroy_restores_the_model(declared_case, ranks, local_upscaler):
    case = declared_case
    reason = skip_reason(case)
    if reason:
        pytest.skip(reason)
    if "realesrgan_upscale" in case.names:
        local_upscaler()
    if RING not in case.names:
        assert_applied_and_restored(whittle_generate_destroy(case))
        return
    results = ranks().run(ring_case, case)
    for rank, result in enumerate(results):
        if isinstance(result, RankFailure):
            pytest.fail(f"rank {rank} raised {result.type}: {result.message}\n{result.traceback}")
    for summary in results:
        assert_applied_and_restored(summary)
    assert len({summary["digest"] for summary in results}) == 1, "the ranks returned different outputs"


def helpers_as_they_are(model):
    return [(attribute, helper, getattr(helper, "enabled", None)) for attribute, helper in installed_helpers(model)]


def test_an_undeclared_pair_is_refused_as_two_whittles_before_anything_changes(refused_in_two, local_upscaler):
    case = refused_in_two
    if "realesrgan_upscale" in case.names:
        local_upscaler()
    family = FAMILIES[case.family]
    model = family.make()
    original_class = type(model)
    first = whittle(model, configuration(Case(case.family, case.names[:1]), model))
    stack = helpers_as_they_are(model)
    attributes = dict(vars(model))
    with pytest.raises(ValueError) as info:
        whittle(first, configuration(Case(case.family, case.names[1:]), model)).destroy()
    a, b = case.names
    assert f"'{a}'" in str(info.value) and f"'{b}'" in str(info.value), str(info.value)
    assert helpers_as_they_are(model) == stack
    assert vars(model).keys() == attributes.keys() and all(vars(model)[k] is v for k, v in attributes.items())
    first.destroy()
    changed = failed(untouched(family, model, original_class))
    assert not changed, f"after destroy these do not hold: {changed}"


def out_of_order(case):
    """A cacher whittled after a resampler: the resampler builds on the cache helper it finds when it is
    applied, so this order (which one whittle never makes) is refused."""
    return [GROUP[name] for name in case.names] == ["resampler", "cacher"]


def test_a_declared_pair_works_as_two_whittles_and_destroy_walks_back(declared_in_two, local_upscaler):
    case = declared_in_two
    if "realesrgan_upscale" in case.names:
        local_upscaler()
    if not out_of_order(case):
        assert_applied_and_restored(whittle_twice_generate_destroy(case))
        return
    family = FAMILIES[case.family]
    model = family.make()
    first = whittle(model, configuration(Case(case.family, case.names[:1]), model))
    stack = helpers_as_they_are(model)
    with pytest.raises(ValueError, match=f"the cacher '{case.names[1]}' cannot be whittled onto a model that the "
                                         f"resampler '{case.names[0]}' already works on"):
        whittle(model, configuration(Case(case.family, case.names[1:]), model)).destroy()
    assert helpers_as_they_are(model) == stack
    first.destroy()
