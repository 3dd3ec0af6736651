"""Inspection modules and their measuring backends."""
