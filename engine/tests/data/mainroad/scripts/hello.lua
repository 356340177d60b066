_DumpProfile()
return "hello"
