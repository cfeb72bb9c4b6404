"""RingDistributedContext on groups of 1, 2 and 4 fresh processes: inside it, every process's
attention over its share of the tokens is the attention of the whole sequence for its queries."""

import pytest
import torch
import torch.nn.functional as F

from tests.algorithms.distributing.ranks import RankFailure
from tests.conftest import SCALE_RTOL, scaled_difference

TOKENS = 8  # splits over 1, 2 and 4 ranks


def _setup(world_size, rotate_method, convert_to_f32):
    from torch.distributed.device_mesh import init_device_mesh
    from torch.distributed.tensor.experimental import _attention

    _attention._cp_options.enable_load_balance = False
    _attention._cp_options.rotate_method = getattr(_attention._RotateMethod, rotate_method)
    _attention._cp_options.convert_to_f32 = convert_to_f32
    return init_device_mesh("cpu", (world_size,), mesh_dim_names=("ring_dim",))


def _qkv():
    g = torch.Generator().manual_seed(0)
    return [torch.randn(2, 3, TOKENS, 8, generator=g) for _ in range(3)]


def case_attention(rank, world_size, rotate_method, is_causal, convert_to_f32):
    from plixa_pro.algorithms.distributing.utils.ring_utils import RingDistributedContext

    mesh = _setup(world_size, rotate_method, convert_to_f32)
    q, k, v = _qkv()
    share = lambda t: t.chunk(world_size, dim=2)[rank]  # noqa: E731
    full = F.scaled_dot_product_attention(q, k, v, is_causal=is_causal)
    local = F.scaled_dot_product_attention(share(q), share(k), share(v), is_causal=is_causal)
    with RingDistributedContext(mesh, None):
        # positionally and by keyword, as diffusers' processors call it
        ring = F.scaled_dot_product_attention(share(q), share(k), share(v), is_causal=is_causal)
        ring_kw = torch.nn.functional.scaled_dot_product_attention(
            query=share(q), key=share(k), value=share(v), is_causal=is_causal, scale=0.5)
        other = torch.matmul(share(q), share(k).transpose(-1, -2))
    after = F.scaled_dot_product_attention(share(q), share(k), share(v), is_causal=is_causal)
    full_scaled = F.scaled_dot_product_attention(q, k, v, is_causal=is_causal, scale=0.5)
    return {
        "ring": scaled_difference(ring, share(full)),
        "ring_kw": scaled_difference(ring_kw, share(full_scaled)),
        "other": torch.equal(other, torch.matmul(share(q), share(k).transpose(-1, -2))),
        "after": torch.equal(after, local),
        "local_differs": world_size > 1 and not torch.allclose(local, share(full), atol=1e-3),
    }


ROWS = [("ALL_TO_ALL", False, True), ("ALL_GATHER", False, True), ("ALL_TO_ALL", True, True),
        ("ALL_GATHER", True, False)]


@pytest.mark.parametrize("world_size", [1, 2, 4])
@pytest.mark.parametrize("rotate_method, is_causal, convert_to_f32", ROWS)
def test_attention_inside_is_over_the_whole_sequence_and_local_again_after(rank_group, world_size, rotate_method,
                                                                          is_causal, convert_to_f32):
    results = rank_group(world_size).values(case_attention, rotate_method, is_causal, convert_to_f32)
    for rank, r in enumerate(results):
        # the ring merges per-chunk softmaxes: equal to the whole-sequence attention up to round-off
        assert r["ring"] <= SCALE_RTOL and r["ring_kw"] <= SCALE_RTOL, (rank, r)
        assert r["other"] and r["after"], (rank, r)
        # the ring is what makes them equal (causal rank 0 sees only its own keys anyway)
        assert r["local_differs"] == (world_size > 1 and (rank > 0 or not is_causal)), (rank, r)


def case_refusals(rank, world_size):
    from plixa_pro.algorithms.distributing.utils.ring_utils import RingDistributedContext

    mesh = _setup(world_size, "ALL_TO_ALL", True)
    q, k, v = (t.chunk(world_size, dim=2)[rank] for t in _qkv())
    out = {}
    for name, kwargs in [("mask", {"attn_mask": torch.ones(TOKENS // world_size, TOKENS // world_size).bool()}),
                         ("gqa", {"enable_gqa": True})]:
        try:
            with RingDistributedContext(mesh, None):
                F.scaled_dot_product_attention(q, k, v, **kwargs)
            out[name] = None
        except NotImplementedError as error:
            out[name] = str(error)
    # the group still works: nobody was left in a collective
    with RingDistributedContext(mesh, None):
        out["after"] = tuple(F.scaled_dot_product_attention(q, k, v).shape)
    return out


def test_a_mask_or_grouped_query_attention_is_refused_on_every_rank(rank_group):
    results = rank_group(2).values(case_refusals)
    for r in results:
        assert "mask" in r["mask"] and "enable_gqa" in r["gqa"]
        assert r["after"] == (2, 3, TOKENS // 2, 8)
    assert not any(isinstance(r, RankFailure) for r in results)
