"""PatchCore anomaly inspection: backbone features, coreset memory bank, nearest-neighbour scoring."""
