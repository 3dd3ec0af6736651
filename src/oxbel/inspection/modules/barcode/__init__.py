"""Code inspection: barcodes and 2-D codes."""
