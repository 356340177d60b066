http://[unclosed/
