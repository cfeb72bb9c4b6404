"""Recovery: retraining what an algorithm made trainable, and the utilities that recovery shares."""
