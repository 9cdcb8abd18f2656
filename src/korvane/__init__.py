"""korvane: an embedded market-data store for zelvanto (being built)."""
