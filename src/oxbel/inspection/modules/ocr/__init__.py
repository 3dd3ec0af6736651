"""OCR inspection: reading text with the engines present."""
