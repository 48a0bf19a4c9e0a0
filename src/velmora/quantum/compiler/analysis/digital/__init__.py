"""Checks of digital circuits."""
