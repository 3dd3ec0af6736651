"""The duduz inspection module: on-site training jobs and their preview."""
