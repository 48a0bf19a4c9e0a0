"""Tasks that run programs on devices and emulators."""
