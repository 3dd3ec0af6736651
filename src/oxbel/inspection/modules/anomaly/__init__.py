"""The simple anomaly inspection: grey pixel statistics of good samples."""
