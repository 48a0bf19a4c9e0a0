"""Intermediate representations of the analog emulator."""
