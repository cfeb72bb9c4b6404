"""What fine-tuning needs to know about diffusers pipelines, family by family."""
