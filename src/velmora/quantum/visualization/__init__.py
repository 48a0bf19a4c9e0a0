"""Drawings of quantum programs."""
