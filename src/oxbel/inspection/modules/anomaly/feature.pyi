import numpy as np

from oxbel.utils.imaging import to_gray_resized as to_gray_resized

FEATURE_SIZE: int

def extract_feature(image: np.ndarray, size: int = 128) -> np.ndarray: ...
