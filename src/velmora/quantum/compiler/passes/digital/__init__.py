"""Rewriting passes over digital circuits."""
