"""Routines: compiled programs ready to run."""
