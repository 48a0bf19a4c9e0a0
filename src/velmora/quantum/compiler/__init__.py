"""Analysis and rewriting of quantum programs."""
