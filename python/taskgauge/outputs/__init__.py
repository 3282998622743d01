"""What a measurement is shown as besides its summary text: a self-contained
HTML report (``report``), a matplotlib figure (``plot``) and saved results side
by side (``compare``). The timeline's CSV is the Timeline's own ``to_csv``."""
