"""The digital (gate-based) circuit IR: gates, measurements, classical control and circuits."""
