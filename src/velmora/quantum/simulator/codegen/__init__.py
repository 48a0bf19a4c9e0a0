"""Code generators of the analog emulator."""
