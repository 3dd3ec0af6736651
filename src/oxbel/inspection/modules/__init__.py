"""Inspection modules, one package per registered key."""
