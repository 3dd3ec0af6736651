import numpy as np

FEATURE_SIZE: int

def extract_feature(image: np.ndarray, size: int = 128) -> np.ndarray: ...
