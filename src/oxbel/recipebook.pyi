GUIDE: str
