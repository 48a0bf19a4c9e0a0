"""Checks that analyse programs without changing them."""
