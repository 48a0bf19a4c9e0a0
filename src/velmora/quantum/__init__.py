"""velmora.quantum: a software development kit for quantum computing."""
