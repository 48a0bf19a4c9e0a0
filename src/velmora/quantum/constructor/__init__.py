"""Program constructors."""
