"""Colour inspection: colour analysis and the overlay shown to the operator."""
