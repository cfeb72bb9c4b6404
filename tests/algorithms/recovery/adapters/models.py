"""The three tiny models the adapter tests share: a causal language model, a UNet and a Flux transformer,
each with every parameter frozen, as a recovery run hands them to its adapters."""

import pytest


def llama():
    from tests.pipelines import make_causal_lm, make_llama_tokenizer

    return make_causal_lm(make_llama_tokenizer())


def unet():
    from tests.pipelines import make_unet_pipeline

    return make_unet_pipeline().unet


def flux():
    from tests.pipelines import make_flux_pipeline

    return make_flux_pipeline().transformer


MODELS = {"llama": llama, "unet": unet, "flux": flux}


def frozen(kind):
    model = MODELS[kind]()
    model.requires_grad_(False)
    return model


def trainable_names(model):
    return {name for name, p in model.named_parameters() if p.requires_grad}


model_kinds = pytest.mark.parametrize("kind", list(MODELS))
