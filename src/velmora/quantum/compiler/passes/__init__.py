"""Rewriting passes over programs."""
