"""Counting inspection: blobs in an image."""
