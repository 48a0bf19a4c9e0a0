"""Intermediate representations of quantum programs and their scalar parameters."""
