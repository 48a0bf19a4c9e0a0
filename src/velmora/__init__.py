"""Velmora: software development kits."""
