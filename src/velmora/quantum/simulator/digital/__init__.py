"""State-vector simulation of digital circuits."""
