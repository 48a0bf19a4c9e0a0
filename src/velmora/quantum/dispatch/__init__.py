"""Device dispatch: backends and the job records they exchange."""
