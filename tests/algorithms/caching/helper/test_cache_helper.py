"""CacheHelper: the compute-or-reuse loop that every caching hook runs at each backbone call."""

import abc

import pytest
import torch

from plixa_pro.algorithms.caching.helper.cache_helper import CacheHelper
from plixa_pro.algorithms.caching.mode.cache import Cache
from plixa_pro.algorithms.caching.mode.last_output_store import LastOutputStore
from plixa_pro.algorithms.caching.schedule.step_plan import StepPlan


class RecordingPlan(StepPlan):
    """Uses `pattern` when rebuilt for its length, all compute steps for any other count; logs every
    call the hook makes on it into the shared `log`."""

    def __init__(self, pattern, log):
        super().__init__()
        self.pattern = list(pattern)
        self.log = log

    def rescale(self, num_steps, **kwargs):
        self.log.append(("rescale", num_steps))
        self.schedule = list(self.pattern) if num_steps == len(self.pattern) else [1] * num_steps

    def adapt_before_step(self, step, latent=None, **kwargs):
        self.log.append(("before", dict(step=step, latent=latent, **kwargs)))

    def adapt_after_step(self, step, noise_pred, latent=None, **kwargs):
        self.log.append(("after", dict(step=step, latent=latent, noise_pred=noise_pred, **kwargs)))

    def set_params(self, **kwargs):
        self.log.append(("plan params", kwargs))


class RecordingCache(Cache):
    """Keeps the last output like the default store and logs every call into the shared `log`."""

    def __init__(self, log):
        self.log = log
        self.stored = None

    def put(self, noise_pred, **kwargs):
        self.log.append(("put", id(self), dict(noise_pred=noise_pred, **kwargs)))
        self.stored = noise_pred

    def get(self, **kwargs):
        self.log.append(("get", id(self), kwargs))
        return self.stored

    def reset(self):
        self.log.append(("cache reset", id(self)))
        self.stored = None

    def set_params(self, **kwargs):
        self.log.append(("cache params", id(self), kwargs))

    def __deepcopy__(self, memo):
        return RecordingCache(self.log)


class Backbone:
    def __init__(self):
        self.runs = []

    def forward(self, x=None, t=0, **kwargs):
        if t == "fail":
            raise RuntimeError("backbone failed")
        self.runs.append(t)
        if x is None:
            x = kwargs.get("hidden_states")
        return x * 10 + t


class TupleBackbone(Backbone):
    def forward(self, x=None, t=0, **kwargs):
        return (super().forward(x, t, **kwargs), "extra")


class Hook(CacheHelper):
    """The base with a settable step count."""

    num_steps = 4

    def _get_num_steps(self, *args, **kwargs):
        return self.num_steps


def make(pattern=(1, 0, 1, 0), calls=None, hook_class=Hook, backbone=None):
    log = []
    backbone = backbone if backbone is not None else Backbone()
    hook = hook_class.__new__(hook_class)
    if calls is not None:
        hook.num_backbone_calls = calls
    hook.__init__(RecordingPlan(pattern, log), RecordingCache(log), backbone, "forward")
    hook.enable()
    return hook, backbone, log


def test_is_abstract_over_the_step_count():
    assert isinstance(CacheHelper, abc.ABCMeta)
    assert "_get_num_steps" in CacheHelper.__abstractmethods__
    with pytest.raises(TypeError):
        CacheHelper(RecordingPlan([1], []), LastOutputStore(), Backbone(), "forward")


def test_constructor():
    plan, cache, backbone = RecordingPlan([1], []), LastOutputStore(), Backbone()
    hook = Hook(plan, cache, backbone, "forward")
    assert hook.schedule is plan and hook.cache_list == [cache] and hook.num_backbone_calls == 1
    assert (hook.step, hook.cache_index, hook.enabled) == (0, 0, False)
    assert hook.backbone_call == backbone.forward and "forward" not in vars(backbone)

    hook, _, _ = make(calls=3)
    caches = hook.cache_list
    assert len(caches) == 3 and len({id(c) for c in caches}) == 3
    assert all(isinstance(c, RecordingCache) for c in caches)


def test_enable_and_disable():
    backbone = Backbone()
    original = backbone.forward
    hook = Hook(RecordingPlan([1], []), LastOutputStore(), backbone, "forward")
    hook.disable()
    assert "forward" not in vars(backbone)
    hook.enable()
    hook.enable()
    assert hook.enabled and backbone.forward.__wrapped__ == original
    hook.disable()
    hook.disable()
    assert not hook.enabled and "forward" not in vars(backbone)


def test_disable_before_the_constructor_ran_does_nothing():
    class Late(Hook):
        def __init__(self):
            pass

    Late().disable()


def test_one_step_calls_the_plan_and_the_cache_in_order_with_named_arguments():
    hook, backbone, log = make(pattern=(1, 0, 1, 0))
    x = torch.ones(2)
    out0 = backbone.forward(x, t=0)
    out1 = backbone.forward(x + 1, t=1)

    assert backbone.runs == [0]
    assert torch.equal(out0, x * 10) and out1 is out0
    kinds = [entry[0] for entry in log]
    assert kinds == ["rescale", "cache reset", "before", "put", "after", "before", "get", "after"]
    assert log[2][1] == {"step": 0, "latent": x} and log[2][1]["latent"] is x
    put = log[3][2]
    assert put.keys() == {"noise_pred", "step", "schedule", "latent"}
    assert put["noise_pred"] is out0 and put["step"] == 0 and put["latent"] is x
    assert put["schedule"] == [1, 0, 1, 0] and put["schedule"] is not hook.schedule.schedule
    assert log[4][1]["noise_pred"] is out0 and log[4][1]["step"] == 0
    get = log[6][2]
    assert get.keys() == {"step", "latent", "schedule"} and get["step"] == 1
    assert get["schedule"] == [1, 0, 1, 0] and log[7][1]["noise_pred"] is out0
    assert (hook.step, hook.cache_index) == (2, 0)


def test_the_hook_resets_when_the_count_changes_or_the_plan_is_used_up():
    hook, backbone, log = make(pattern=(1, 0, 1, 0))
    x = torch.ones(1)
    for t in range(4):
        backbone.forward(x, t=t)
    assert backbone.runs == [0, 2] and hook.step == 4

    backbone.forward(x, t=10)  # same count, plan used up: a new generation
    assert backbone.runs == [0, 2, 10] and hook.step == 1

    hook.num_steps = 3  # another count in the middle of a generation
    backbone.forward(x, t=20)
    assert backbone.runs == [0, 2, 10, 20] and hook.schedule.copy == [1, 1, 1] and hook.step == 1
    assert [entry[1] for entry in log if entry[0] == "rescale"] == [4, 4, 3]


def test_two_backbone_calls_per_step():
    hook, backbone, log = make(pattern=(1, 0), calls=2)
    hook.num_steps = 2
    first, second = hook.cache_list
    cond, uncond = torch.ones(1), torch.zeros(1)
    outs = [backbone.forward(cond, t=0), backbone.forward(uncond, t=0)]
    assert (hook.step, hook.cache_index) == (1, 0)
    outs += [backbone.forward(cond, t=1)]
    assert (hook.step, hook.cache_index) == (1, 1)
    outs += [backbone.forward(uncond, t=1)]

    assert backbone.runs == [0, 0]
    assert outs[2] is outs[0] and outs[3] is outs[1]
    assert [(e[0], e[1]) for e in log if e[0] in ("put", "get")] == [
        ("put", id(first)), ("put", id(second)), ("get", id(first)), ("get", id(second))
    ]
    assert [e[0] for e in log].count("before") == 2 and [e[0] for e in log].count("after") == 2


def test_set_params_reaches_the_plan_and_every_cache():
    hook, _, log = make(calls=2)
    log.clear()
    hook.set_params(cache_interval=3, order=2)
    assert log == [
        ("plan params", {"cache_interval": 3, "order": 2}),
        ("cache params", id(hook.cache_list[0]), {"cache_interval": 3, "order": 2}),
        ("cache params", id(hook.cache_list[1]), {"cache_interval": 3, "order": 2}),
    ]


def test_subclass_reset_compute_and_packing_are_used():
    class Own(Hook):
        def _reset(self, num_steps):
            self.resets = getattr(self, "resets", 0) + 1
            super()._reset(num_steps)

        def _compute_step(self, latent, *args, **kwargs):
            return super()._compute_step(latent, *args, **kwargs) + 1

        def _unpack_noise_pred(self, noise_pred):
            return noise_pred[0]

        def _pack_noise_pred(self, noise_pred):
            return ("packed", noise_pred)

        def _extract_latent(self, *args, **kwargs):
            return "latent"

    hook, backbone, log = make(pattern=(1, 0, 1, 0), hook_class=Own, backbone=TupleBackbone())
    computed = backbone.forward(torch.ones(1))
    reused = backbone.forward(torch.ones(1), t=2)
    assert hook.resets == 1
    assert computed[0] == "packed" and torch.equal(computed[1], torch.full((1,), 11.0))
    assert log[3][2]["noise_pred"] is not computed[1]  # stored before the subclass added 1
    assert reused[1] is log[3][2]["noise_pred"] and log[2][1]["latent"] == "latent"


def test_default_latent():
    hook, _, _ = make()
    x = torch.ones(1)
    assert hook._extract_latent(x, 1) is x
    assert hook._extract_latent(hidden_states=x) is x
    assert hook._extract_latent() is None


def test_a_failing_backbone_leaves_the_counters():
    hook, backbone, _ = make(pattern=(1, 1, 1, 1))
    backbone.forward(torch.ones(1))
    with pytest.raises(RuntimeError, match="^backbone failed$"):
        backbone.forward(torch.ones(1), t="fail")
    assert (hook.step, hook.cache_index) == (1, 0)


# ---- counters from Python are checked before they divide or index --------------------------------


@pytest.mark.parametrize("calls", [0, -1])
def test_a_constructor_refuses_fewer_than_one_backbone_call_per_step(calls):
    with pytest.raises(ValueError, match=r"`num_backbone_calls` must be at least 1"):
        make(calls=calls)


@pytest.mark.parametrize(
    "attribute, value, error, message",
    [
        ("num_backbone_calls", 0, ValueError, r"`num_backbone_calls` must be at least 1, got 0\."),
        ("num_backbone_calls", -2, ValueError, r"`num_backbone_calls` must be at least 1, got -2\."),
        ("num_backbone_calls", 1.0, TypeError, "num_backbone_calls"),
        ("cache_index", -1, ValueError, r"`cache_index` must not be negative"),
        ("cache_index", 5, IndexError, "No cache for backbone call 5"),
        ("step", -1, ValueError, r"`step` must not be negative"),
    ],
)
def test_a_counter_set_out_of_range_is_refused_at_the_next_backbone_call(attribute, value, error, message):
    """The counters are Python attributes anyone may set; a backbone call with one out of range
    raises and changes nothing (it used to divide by zero and kill the interpreter)."""
    hook, backbone, log = make(pattern=(1, 1, 1, 1), calls=2)
    backbone.forward(torch.ones(1))
    setattr(hook, attribute, value)
    state = (hook.step, hook.cache_index, len(hook.cache_list))
    with pytest.raises(error, match=message):
        backbone.forward(torch.ones(1), t=1)
    assert backbone.runs == [0] and (hook.step, hook.cache_index, len(hook.cache_list)) == state


def test_a_step_counter_at_the_integer_limit_is_refused_rather_than_wrapped():
    class EndlessPlan(RecordingPlan):
        num_steps = 2**63

        def __getitem__(self, step):
            return 1

    log = []
    hook = Hook(EndlessPlan([1], log), RecordingCache(log), Backbone(), "forward")
    hook.num_steps = EndlessPlan.num_steps  # the plan's count: no reset
    hook.enable()
    hook.step = 2**63 - 1
    with pytest.raises(ValueError, match="`step` is too large to advance"):
        hook.backbone.forward(torch.ones(1))
    assert hook.backbone.runs == [] and hook.step == 2**63 - 1


def test_more_calls_per_step_than_caches_get_a_fresh_cache_each():
    hook, backbone, log = make(pattern=(1, 0), calls=1)
    hook.num_steps = 2
    hook.num_backbone_calls = 2  # raised after construction: the second call gets its own cache
    cond, uncond = torch.ones(1), torch.zeros(1)
    outs = [backbone.forward(cond, t=0), backbone.forward(uncond, t=0), backbone.forward(cond, t=1),
            backbone.forward(uncond, t=1)]
    assert len(hook.cache_list) == 2 and hook.cache_list[0] is not hook.cache_list[1]
    assert outs[2] is outs[0] and outs[3] is outs[1] and backbone.runs == [0, 0]
