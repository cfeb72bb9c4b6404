"""StepPlan: the schedule list, lookups by step index, per-object rescale and the abstract base."""

import abc
import copy
import pickle

import pytest

from plixa_pro.algorithms.caching.schedule.interval_schedule import IntervalSchedule
from plixa_pro.algorithms.caching.schedule.step_plan import StepPlan


class IntSub(int):
    pass


class ListPlan(StepPlan):
    """A minimal concrete plan: `rescale(n)` gives the entries 1, 0, 1, 0, ..."""

    def rescale(self, num_steps, **kwargs):
        self.schedule = [1 - i % 2 for i in range(num_steps)]


def plan_with(entries):
    plan = ListPlan()
    plan.schedule = list(entries)
    return plan


# ---- the class ----------------------------------------------------------------------------------

def test_rescale_is_the_only_abstract_operation():
    assert isinstance(StepPlan, abc.ABCMeta)
    assert StepPlan.__abstractmethods__ == frozenset({"rescale"})
    with pytest.raises(TypeError):
        StepPlan()


def test_subclass_without_rescale_cannot_be_instantiated():
    class NoRescale(StepPlan):
        def get_iter(self, idx):
            return 1

    with pytest.raises(TypeError, match="rescale"):
        NoRescale()


def test_python_subclass_with_rescale_works_through_the_base():
    class Own(StepPlan):
        def __init__(self):
            super().__init__()
            self.extra = "kept"

        def rescale(self, num_steps, **kwargs):
            self.schedule = [7] * num_steps

    plan = Own()
    assert plan.schedule == [] and plan.extra == "kept"
    assert plan.reset(3) is None
    assert plan.schedule == [7, 7, 7]
    assert (len(plan), plan.num_steps, plan[2], plan.copy) == (3, 3, 7, [7, 7, 7])
    assert isinstance(plan, StepPlan)


def test_indexing_goes_through_the_plans_own_get_iter():
    class Shifted(ListPlan):
        def get_iter(self, idx):
            return ("own", idx)

    plan = Shifted()
    plan.reset(2)
    assert plan[5] == ("own", 5)


# ---- a new plan ---------------------------------------------------------------------------------

def test_new_plan_is_empty():
    plan = ListPlan()
    assert type(plan.schedule) is list and plan.schedule == []
    assert plan.num_steps == 0 and len(plan) == 0
    assert plan.copy == []
    assert str(plan) == "StepPlan(steps=0, schedule=[])"
    with pytest.raises(IndexError) as err:
        plan[0]
    assert str(err.value) == "Index 0 out of bounds for schedule of length 0"


def test_each_plan_has_its_own_list():
    a, b = ListPlan(), ListPlan()
    a.schedule.append(1)
    assert b.schedule == []
    assert "schedule" in vars(a)


# ---- the public list ----------------------------------------------------------------------------

def test_schedule_is_a_public_list_and_writes_show_everywhere():
    plan = ListPlan()
    plan.reset(5)
    assert plan.schedule == [1, 0, 1, 0, 1]
    assert plan.schedule is plan.schedule  # the stored list itself, not a fresh view
    plan.schedule[1] = 1
    plan.schedule[4] = 0
    assert plan[1] == 1 and plan.get_iter(1) == 1
    assert plan[4] == 0 and plan.get_iter(4) == 0
    assert plan.copy == [1, 1, 1, 0, 0]
    assert str(plan) == "StepPlan(steps=5, schedule=[1, 1, 1, 0, 0])"


def test_entries_are_returned_as_stored():
    plan = plan_with([1, 2, 0])
    assert plan[1] == 2 and type(plan[1]) is int


def test_num_steps_follows_the_current_list():
    plan = ListPlan()
    plan.reset(4)
    plan.schedule.extend([1, 1])
    assert plan.num_steps == 6 and len(plan) == 6
    plan.schedule = [1]
    assert plan.num_steps == 1 and len(plan) == 1


def test_copy_is_a_new_independent_list_at_each_read():
    plan = plan_with([1, 0, 1])
    first, second = plan.copy, plan.copy
    assert first == second == [1, 0, 1]
    assert first is not second and first is not plan.schedule
    first[0] = 0
    second.append(1)
    assert plan.schedule == [1, 0, 1]
    assert plan.copy == [1, 0, 1]
    assert second == [1, 0, 1, 1] and first == [0, 0, 1]


def test_copy_and_num_steps_are_read_only():
    plan = plan_with([1])
    for name in ("copy", "num_steps"):
        with pytest.raises(AttributeError):
            setattr(plan, name, [])


# ---- only a list is stored ----------------------------------------------------------------------

@pytest.mark.parametrize("value", [(1, 0, 1), None, "101", range(3), {0: 1}], ids=lambda v: type(v).__name__)
def test_schedule_takes_only_a_list(value):
    plan = plan_with([1, 0])
    with pytest.raises(TypeError, match=f"`schedule` must be of type list, got {type(value).__name__}"):
        plan.schedule = value
    assert plan.schedule == [1, 0] and type(plan.schedule) is list


def test_schedule_stays_an_ordinary_attribute():
    class Entries(list):
        pass

    plan = plan_with([1, 0])
    plan.schedule = Entries([0, 1])
    assert type(plan.schedule) is Entries and plan[1] == 1 and vars(plan)["schedule"] is plan.schedule
    plan.pattern = (1, 2)  # other attributes take anything
    del plan.schedule
    assert "schedule" not in vars(plan)
    plan.schedule = [1, 0, 1]
    for twin in (pickle.loads(pickle.dumps(plan)), copy.deepcopy(plan)):
        assert twin.schedule == [1, 0, 1] and twin.pattern == (1, 2)
        twin.schedule[0] = 0
        assert twin[0] == 0


def test_schedule_check_hands_on_to_the_next_setattr_in_the_mro():
    seen = []

    class Recording:
        def __setattr__(self, name, value):
            seen.append(name)
            object.__setattr__(self, name, value)

    class Plan(ListPlan, Recording):
        pass

    plan = Plan()
    plan.reset(2)
    plan.extra = 1
    assert seen == ["schedule", "schedule", "extra"] and plan.schedule == [1, 0]


# ---- get_iter and indexing ----------------------------------------------------------------------

@pytest.mark.parametrize("entries", [[], [1], [1, 0, 1, 1, 0]])
def test_negative_index_is_refused_whatever_the_length(entries):
    plan = plan_with(entries)
    for lookup in (plan.get_iter, plan.__getitem__):
        with pytest.raises(ValueError) as err:
            lookup(-1)
        assert str(err.value) == "Index cannot be negative"
    assert plan.schedule == entries


def test_last_index_reads_and_one_past_fails():
    plan = plan_with([1, 0, 1, 1, 0])
    assert plan[4] == 0 and plan.get_iter(4) == 0
    assert [plan[i] for i in range(5)] == [1, 0, 1, 1, 0]
    for idx in (5, 17):
        for lookup in (plan.get_iter, plan.__getitem__):
            with pytest.raises(IndexError) as err:
                lookup(idx)
            assert str(err.value) == f"Index {idx} out of bounds for schedule of length 5"
    assert plan.schedule == [1, 0, 1, 1, 0]


@pytest.mark.parametrize("idx, error, message", [
    (2**63, IndexError, f"Index {2**63} out of bounds for schedule of length 2"),
    (2**70, IndexError, f"Index {2**70} out of bounds for schedule of length 2"),
    (-(2**70), ValueError, "Index cannot be negative"),
])
def test_indices_beyond_64_bits_are_reported_as_given(idx, error, message):
    plan = plan_with([1, 0])
    for lookup in (plan.get_iter, plan.__getitem__):
        with pytest.raises(error) as err:
            lookup(idx)
        assert str(err.value) == message


# ---- string form --------------------------------------------------------------------------------

def test_string_form():
    plan = plan_with([1, 0, 1])
    assert str(plan) == "StepPlan(steps=3, schedule=[1, 0, 1])"
    assert repr(plan) == str(plan)


def test_concrete_plans_print_under_the_base_name():
    plan = IntervalSchedule()
    plan.reset(10)
    assert str(plan) == "StepPlan(steps=10, schedule=[1, 1, 1, 0, 1, 0, 1, 0, 1, 1])"


# ---- reset and the per-object rescale -----------------------------------------------------------

def test_reset_calls_rescale_with_num_steps_alone_and_drops_its_result():
    calls = []

    class Recording(StepPlan):
        def rescale(self, *args, **kwargs):
            calls.append((args, kwargs))
            self.schedule = [1] * args[0]
            return "dropped"

    plan = Recording()
    assert plan.reset(3) is None
    assert calls == [((3,), {})]
    assert plan.schedule == [1, 1, 1]


@pytest.mark.parametrize("cls", [ListPlan, IntervalSchedule])
def test_reset_runs_the_rescale_replaced_on_one_object(cls):
    plan, other = cls(), cls()
    saved = plan.rescale
    seen = []

    def patched(num_steps, **kwargs):
        seen.append(num_steps)
        saved(num_steps, **kwargs)
        plan.schedule[3] = 1  # the entry after a stage change

    plan.rescale = patched
    plan.reset(6)
    other.reset(6)
    assert seen == [6]
    assert plan.schedule[3] == 1
    assert other.schedule[3] == 0  # the class's own rescale
    assert "rescale" not in vars(other)

    plan.rescale = saved
    plan.reset(6)
    assert seen == [6]
    assert plan.schedule == other.schedule


def test_removing_the_replacement_restores_the_class_rescale():
    plan = ListPlan()
    plan.rescale = lambda num_steps, **kwargs: setattr(plan, "schedule", ["replaced"])
    plan.reset(2)
    assert plan.schedule == ["replaced"]
    del plan.rescale
    plan.reset(2)
    assert plan.schedule == [1, 0]


# ---- the base's no-op operations ----------------------------------------------------------------

def test_base_operations_accept_any_named_parameters_and_change_nothing():
    plan = plan_with([1, 0])
    before = dict(vars(plan))
    assert plan.adapt_before_step(step=0, latent=None, extra=1, noise_pred=2) is None
    assert plan.adapt_before_step(0) is None
    assert plan.adapt_after_step(step=1, noise_pred=object(), latent=None, other="x") is None
    assert plan.set_params(cache_interval=0, threshold=-1, anything="x") is None
    assert vars(plan) == before and plan.schedule == [1, 0]


# ---- typed integer parameters -------------------------------------------------------------------

BAD_INTS = [True, 1.0, None, IntSub(1)]


@pytest.mark.parametrize("value", BAD_INTS, ids=lambda v: type(v).__name__)
@pytest.mark.parametrize("call, name", [
    (lambda p, v: p.get_iter(v), "idx"),
    (lambda p, v: p[v], "idx"),
    (lambda p, v: p.reset(v), "num_steps"),
    (lambda p, v: p.adapt_before_step(step=v), "step"),
    (lambda p, v: p.adapt_after_step(step=v, noise_pred=None), "step"),
])
def test_integer_parameters_refuse_other_types(call, name, value):
    plan = plan_with([1, 0])
    with pytest.raises(TypeError, match=f"`{name}`"):
        call(plan, value)
    assert plan.schedule == [1, 0]


def test_reset_type_check_comes_before_rescale():
    plan = ListPlan()
    plan.rescale = lambda *a, **k: pytest.fail("rescale must not run")
    with pytest.raises(TypeError, match="`num_steps`"):
        plan.reset(2.0)
