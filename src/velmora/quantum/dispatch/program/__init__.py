"""Job records exchanged with device backends."""
