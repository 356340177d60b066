://empty-scheme

